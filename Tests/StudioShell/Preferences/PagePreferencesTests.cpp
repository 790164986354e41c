// The settings as the page changes them through window.nimbal, in a launched shell with its
// real window, a fixture host and a real X display.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Harness/LaunchedShell.h"
#include "StudioShell/Preferences/LoginItem.h"
#include "StudioShell/Preferences/Preferences.h"
#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/Window/StudioWebView.h"
#include "StudioShell/platform/Alerts.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "Support/TestSupport.h"

// After the test framework: X.h defines None, a name the framework uses.
#include "StudioShell/Harness/OtherXClient.h"

using namespace nimbal;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Launches a complete shell for each test and drives it from the page's side. Tests change
// settings through setPref, then check the page's answer, the stored defaults in defaults_ and
// what the window or the desktop entry does.
class PagePreferences : public ::testing::Test {
protected:
    // Everything the shell meets at launch is put in place before launchOnFixtureHost: the bundle,
    // GTK, the alert hook and whatever beforeLaunch adds. A failed assertion here keeps the test
    // body from running, so tests may rely on a loaded page.
    void SetUp() override {
        Bundle::overrideMain(fs::path(NIMBAL_BUNDLE_DIR));
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        Alerts::setTestHook([](const Alerts::Alert&) -> std::optional<int> { return 0; });
        beforeLaunch();
        // The quit callback only sets a flag, so a test can see that the shell asked to quit while
        // the test process goes on.
        delegate_ = test::launchOnFixtureHost(defaults_, [this] { quitRequested_ = true; });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s));
    }
    void TearDown() override { test::endLaunchedShell(delegate_); }

    // Lets a derived fixture prepare files in home_, which exists by now, before the shell starts
    // and reads its settings.
    virtual void beforeLaunch() {}

    // Awaits `expression` in the page; its value, or {"rejected": message}.
    json page(const std::string& expression) {
        return test::awaitInPage(*delegate_->webView(), expression);
    }
    // window.nimbal.setPref(name, value) with `value` a JavaScript literal.
    json setPref(const std::string& name, const std::string& value) {
        // The name is quoted through JSON, but the value goes in as source text, so a test can
        // pass things JSON has no form for, such as undefined or {code: 'KeyK'}. The answer is an
        // object with the resulting prefs and an error, null on success.
        return page("window.nimbal.setPref(" + json(name).dump() + ", " + value + ")");
    }

    // Closing takes effect through the main loop, hence the wait. The window only hides while
    // keepRunningInMenuBar is on; with it off, closing asks to quit.
    void hideWindow() {
        gtk_window_close(delegate_->window()->window());
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !delegate_->window()->isVisible(); }));
    }
    // Hide the window first: with a visible window the condition holds at once and the result says
    // nothing about the shortcut.
    bool pressBringsWindowForward(const std::string& keys) {
        test::pressKeys(keys);
        return test::runMainLoopUntil([&] { return delegate_->window()->isVisible(); }, 10s);
    }

    // Members are built in this order and destroyed in reverse, so the session and the temporary
    // home are there before the store and outlive both it and the shell.
    test::GuiSession gui_;
    test::TempHome home_;
    std::shared_ptr<DefaultsStore> defaults_ = std::make_shared<DefaultsStore>("app.nimbal.Studio");
    bool quitRequested_ = false;
    std::shared_ptr<AppDelegate> delegate_;
};

TEST_F(PagePreferences, EveryValueRuleAnswersItsSentenceAndChangesNothing) {
    // These prefs serve twice: they pin the defaults of a fresh home, and each refusal below must
    // return them unchanged.
    const json before = page("window.nimbal.prefs()");
    ASSERT_EQ(before, (json{{"openAtLogin", false},
                            {"openAtLoginState", "off"},
                            {"keepRunningInMenuBar", true},
                            {"updateAutomatically", false},
                            {"updatesUnavailable", "Updates are not available in this build."},
                            {"hotkey", nullptr}}));
    // The keys the settings live under (the window's frame may be saved meanwhile).
    const auto stored = [&] {
        // A key that is not stored is written down as "absent", so a refusal that stored a default
        // value would show as a difference.
        json out = json::object();
        for (const char* key :
             {"KeepRunningInMenuBar", "GlobalHotkey", "ShowInMenuBar", "KeepRunningWhenClosed"})
            out[key] = defaults_->object(key).value_or(json("absent"));
        return out;
    };
    const json storedBefore = stored();
    // The type is judged before availability: updateAutomatically with [] gets "Expected on or
    // off.", with true or false the sentence about updates. Names must match exactly, so the
    // stored key KeepRunningInMenuBar is unknown to the page. A modifier counts only when it is
    // really true: with meta 'yes' and alt true just Alt is left, one modifier too few for K.
    const struct {
        const char* name;
        const char* value;
        const char* error;
    } cases[] = {
        {"openAtLogin", "'on'", "Expected on or off."},
        {"openAtLogin", "null", "Expected on or off."},
        {"openAtLogin", "undefined", "Expected on or off."},
        {"keepRunningInMenuBar", "'true'", "Expected on or off."},
        {"keepRunningInMenuBar", "1", "Expected on or off."},
        {"keepRunningInMenuBar", "{}", "Expected on or off."},
        {"updateAutomatically", "[]", "Expected on or off."},
        {"updateAutomatically", "false", "Updates are not available in this build."},
        {"updateAutomatically", "true", "Updates are not available in this build."},
        {"nope", "true", "Unknown setting nope."},
        {"KeepRunningInMenuBar", "false", "Unknown setting KeepRunningInMenuBar."},
        {"hotkey", "{code: 'KeyK', meta: true}",
         "The desktop or Nimbal already uses that shortcut. Try another."},
        {"hotkey", "{code: 'KeyK', meta: 'yes', alt: true}",
         "Use two modifiers, such as Ctrl+Alt, or one with Space."},
        {"hotkey", "{code: 'Tab', meta: true, alt: true}",
         "Press a letter, number, Space or a function key with modifiers."},
        {"hotkey", "{meta: true, alt: true}",
         "Press a letter, number, Space or a function key with modifiers."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(setPref(c.name, c.value), (json{{"prefs", before}, {"error", c.error}}))
            << c.name << " = " << c.value;
    }
    EXPECT_EQ(stored(), storedBefore) << "no refusal touches the stored settings";
    EXPECT_FALSE(fs::exists(home_.config() / "autostart"));
}

TEST_F(PagePreferences, AHotkeySetByThePageBringsTheHiddenWindowForward) {
    // The page names the key by its KeyboardEvent code, and meta is shown as Super, so KeyK with
    // meta and alt reads back as Alt+Super+K.
    const json answer = setPref("hotkey", "{code: 'KeyK', meta: true, alt: true}");
    EXPECT_EQ(answer["error"], json(nullptr)) << answer;
    EXPECT_EQ(answer["prefs"]["hotkey"], json("Alt+Super+K"));
    ASSERT_TRUE(defaults_->object("GlobalHotkey"));
    hideWindow();
    EXPECT_TRUE(pressBringsWindowForward("super+alt+k"));
}

TEST_F(PagePreferences, AKeyAnotherClientHoldsIsRefusedAndTheOldShortcutStillWorks) {
    ASSERT_EQ(setPref("hotkey", "{code: 'KeyK', meta: true, alt: true}")["error"], json(nullptr));
    const auto stored = defaults_->object("GlobalHotkey");
    test::OtherXClient other;
    // X lets only one client hold a given key combination, so this grab of Ctrl+Alt+J must be in
    // place before the page asks for the same one.
    ASSERT_TRUE(other.grab(XK_j, ControlMask | Mod1Mask));

    const json refused = setPref("hotkey", "{code: 'KeyJ', ctrl: true, alt: true}");
    EXPECT_EQ(refused["error"], json("Another app uses Ctrl+Alt+J. Try another."));
    EXPECT_EQ(refused["prefs"]["hotkey"], json("Alt+Super+K"));
    // The refusal must leave both halves of the old shortcut alone: the stored value here, and the
    // working grab in the key press below.
    EXPECT_EQ(defaults_->object("GlobalHotkey"), stored);
    hideWindow();
    EXPECT_TRUE(pressBringsWindowForward("super+alt+k"));

    // null clears it: the stored key goes, and so does the grab, which another client may now
    // take.
    const json cleared = setPref("hotkey", "null");
    EXPECT_EQ(cleared["error"], json(nullptr));
    EXPECT_EQ(cleared["prefs"]["hotkey"], json(nullptr));
    EXPECT_FALSE(defaults_->object("GlobalHotkey"));
    // Mod4Mask with Mod1Mask is Super+Alt, the combination the shell held until now, so this grab
    // can succeed only once the shell has let go of it.
    EXPECT_TRUE(other.grab(XK_k, Mod4Mask | Mod1Mask));
}

TEST_F(PagePreferences, OpenAtLoginWritesAndRemovesAnAutostartEntryThatRunsThisBundle) {
    const fs::path entry = home_.config() / "autostart/app.nimbal.Studio.desktop";
    const json on = setPref("openAtLogin", "true");
    EXPECT_EQ(on["error"], json(nullptr)) << on;
    EXPECT_EQ(on["prefs"]["openAtLogin"], json(true));
    EXPECT_EQ(on["prefs"]["openAtLoginState"], json("on"));
    ASSERT_TRUE(fs::exists(entry));
    // Read the way the desktop reads it.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_TRUE(info);
    gchar** argv = nullptr;
    // Parsing as a shell would removes any quoting from the command line, so argv[0] is the bare
    // path. The expected path is canonical because the entry names the bundle with symbolic links
    // resolved.
    ASSERT_TRUE(
        g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
    EXPECT_EQ(fs::path(argv[0]), fs::canonical(fs::path(NIMBAL_BUNDLE_DIR) / "nimbal"));
    // The argument vector ends with a null pointer, so null in second place means the program is
    // started alone.
    EXPECT_EQ(argv[1], nullptr) << "no arguments";
    g_strfreev(argv);
    g_object_unref(info);

    const json off = setPref("openAtLogin", "false");
    EXPECT_EQ(off["error"], json(nullptr));
    EXPECT_EQ(off["prefs"]["openAtLoginState"], json("off"));
    EXPECT_FALSE(fs::exists(entry));

    // An entry under that name that another program wrote is left as it is.
    const std::string foreign = "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n";
    // This entry has the right file name but runs another program, so the file name alone must not
    // make it count as ours.
    test::writeFile(entry, foreign);
    // Turning the setting off is refused as well, since that would delete the other program's
    // file.
    for (const char* value : {"true", "false"}) {
        const json refused = setPref("openAtLogin", value);
        EXPECT_EQ(refused["error"],
                  json("The desktop did not change the login item: " + entry.string() +
                       " belongs to another program; remove it to let Nimbal manage it."));
        EXPECT_EQ(refused["prefs"]["openAtLoginState"], json("off"));
        EXPECT_EQ(test::readFile(entry), foreign);
    }
}

TEST_F(PagePreferences, WithoutKeepRunningInTheMenuBarClosingTheWindowQuits) {
    hideWindow();
    EXPECT_FALSE(quitRequested_) << "kept in the menu bar by default";
    // The window is shown again so that the second close starts from the same state as the first
    // and only the setting differs.
    delegate_->showWindow();
    const json answer = setPref("keepRunningInMenuBar", "false");
    EXPECT_EQ(answer["error"], json(nullptr));
    EXPECT_EQ(answer["prefs"]["keepRunningInMenuBar"], json(false));
    EXPECT_EQ(defaults_->boolean("KeepRunningInMenuBar"), false);
    gtk_window_close(delegate_->window()->window());
    EXPECT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 10s));
}

// An earlier release's hotkey, carried over at launch, is the one the preferences register.
class PagePreferencesAfterAnEarlierRelease : public PagePreferences {
protected:
    void beforeLaunch() override {
        const std::string hotkey = R"({"keyCode": 40, "modifiers": 2304, "label": "⌥⌘K"})";
        // Raw bytes are stored in the defaults file as an object with a "$data" member holding
        // base64, so the old hotkey's JSON text is encoded before it is written. The encoded text
        // is ours to free, once dump has made its copy.
        gchar* bytes =
            g_base64_encode(reinterpret_cast<const guchar*>(hotkey.data()), hotkey.size());
        // The bundled product names "app.quib.Studio" as an earlier identifier.
        test::writeFile(home_.config() / "app.quib.Studio/defaults.json",
                        json{{"GlobalHotkey", {{"$data", bytes}}}}.dump());
        g_free(bytes);
    }
};

TEST_F(PagePreferencesAfterAnEarlierRelease, TheCarriedOverHotkeyWorksAtOnce) {
    // Nothing in this test sets a hotkey, so the shortcut shown here and the grab behind the key
    // press can only come from the launch itself.
    EXPECT_EQ(page("window.nimbal.prefs()")["hotkey"], json("Alt+Super+K"));
    hideWindow();
    EXPECT_TRUE(pressBringsWindowForward("super+alt+k"));
}

}  // namespace

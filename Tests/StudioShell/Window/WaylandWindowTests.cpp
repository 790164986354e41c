// The launched shell's window on a Wayland session (weston, headless): the page loads, the
// desktop's window buttons and the title band work as far as the compositor lets a client
// act alone (it has no seat to press with, and gives no positions), the saved size comes
// back, the page hears why no global shortcut can be set, and a portal that is slow to
// answer holds up neither the window nor the page.
#include <gdk/gdkwayland.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "ShellPolicy/AppPrefs.h"
#include "ShellPolicy/WindowMetrics.h"
#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Harness/FakePortal.h"
#include "StudioShell/Harness/LaunchedShell.h"
#include "StudioShell/Harness/Weston.h"
#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/Window/StudioWebView.h"
#include "StudioShell/platform/Alerts.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "Support/TestSupport.h"

using namespace nimbal;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using B = DecorationLayout::Button;

namespace {

class WaylandWindow : public ::testing::Test {
protected:
    void SetUp() override {
        Bundle::overrideMain(fs::path(NIMBAL_BUNDLE_DIR));
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) << "not on Wayland";
        g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", "close:minimize,maximize",
                     "gtk-titlebar-double-click", "toggle-maximize", nullptr);
        Alerts::setTestHook([](const Alerts::Alert&) -> std::optional<int> { return 0; });
        beforeLaunch();
        delegate_ = test::launchOnFixtureHost(defaults_, [this] { quitRequested_ = true; });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 60s))
            << test::readFile(home_.home() / "weston.log");
    }
    void TearDown() override { test::endLaunchedShell(delegate_); }
    virtual void beforeLaunch() {}

    json page(const std::string& expression) {
        return test::awaitInPage(*delegate_->webView(), expression);
    }
    MainWindow& window() { return *delegate_->window(); }
    GtkWidget* content() { return gtk_bin_get_child(GTK_BIN(window().window())); }
    // The press a user's double click on empty title band space gives the page. The
    // compositor has no seat to click with, so the page's own event stands in for it.
    json doubleClickBand() {
        return page(
            "(() => { document.querySelector('.titlebar').dispatchEvent(new MouseEvent("
            "'mousedown', { bubbles: true, button: 0, detail: 2 })); return true; })()");
    }

    test::GuiSession gui_;  // the session bus (no portal runs on it)
    test::TempHome home_;
    test::Weston weston_{home_.home() / "weston.log"};
    std::shared_ptr<DefaultsStore> defaults_ = std::make_shared<DefaultsStore>("app.nimbal.Studio");
    bool quitRequested_ = false;
    std::shared_ptr<AppDelegate> delegate_;
};

}  // namespace

TEST_F(WaylandWindow, TheButtonsFollowTheLayoutAndTheBandZoomsAndRestores) {
    ASSERT_TRUE(test::runMainLoopUntil([&] { return gtk_widget_get_mapped(content()); }, 20s));
    const int width = gtk_widget_get_allocated_width(content());
    // The layout's buttons, each side at its inset, centred in the band.
    const auto placed = [&](B kind, bool atStart) {
        GtkWidget* b = window().windowButton(kind);
        int x = -1, y = -1;
        if (!b || !gtk_widget_get_mapped(b) ||
            !gtk_widget_translate_coordinates(b, content(), 0, 0, &x, &y))
            return false;
        const int w = gtk_widget_get_allocated_width(b), h = gtk_widget_get_allocated_height(b);
        const bool side = atStart ? x == 16 : x + w <= width - 16 && x > width - 16 - 2 * (w + 6);
        return side && std::abs(y + h / 2 - 24) <= 1;
    };
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        return placed(B::close, true) && placed(B::minimize, false) && placed(B::maximize, false);
    }));
    const auto [start, end] = window().buttonRoom();
    EXPECT_EQ(page("getComputedStyle(document.documentElement)"
                   ".getPropertyValue('--window-buttons-start').trim()"),
              std::to_string(start) + "px");
    EXPECT_EQ(page("getComputedStyle(document.documentElement)"
                   ".getPropertyValue('--window-buttons-end').trim()"),
              std::to_string(end) + "px");

    // Zoom and restore through the band, as the compositor confirms them.
    ASSERT_EQ(doubleClickBand(), true);
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return gtk_window_is_maximized(window().window()); }, 20s));
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return gtk_widget_get_allocated_width(content()) > width; }, 20s));
    ASSERT_EQ(doubleClickBand(), true);
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return !gtk_window_is_maximized(window().window()); }, 20s));
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return gtk_widget_get_allocated_width(content()) == width; }, 20s));

    // The button itself, clicked.
    g_signal_emit_by_name(window().windowButton(B::maximize), "clicked");
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return gtk_window_is_maximized(window().window()); }, 20s));
}

TEST_F(WaylandWindow, TheHotkeySaysWhyThisDesktopCannotSetIt) {
    const json reply =
        page("window.nimbal.setPref('hotkey', { code: 'KeyK', meta: true, alt: true })");
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply.value("error", json()),
              "This desktop does not let apps set a global shortcut, so Alt+Super+K cannot be used.")
        << reply.dump();
}

class WaylandWindowWithASavedFrame : public WaylandWindow {
protected:
    void beforeLaunch() override {
        defaults_->set(json("120 90 1000 700"), WindowMetrics::frameDefaultsKey());
    }
};

TEST_F(WaylandWindowWithASavedFrame, OnlyTheSizeComesBackAndThePositionIsKept) {
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            return gtk_widget_get_mapped(content()) &&
                   gtk_widget_get_allocated_width(content()) == 1000 &&
                   gtk_widget_get_allocated_height(content()) == 700;
        },
        20s));
    // A new size is saved; the place, which this session never tells, stays as an X11
    // session saved it.
    gtk_window_resize(window().window(), 1100, 750);
    const auto saved = [&] {
        return DefaultsStore("app.nimbal.Studio").string(WindowMetrics::frameDefaultsKey());
    };
    EXPECT_TRUE(test::runMainLoopUntil([&] { return saved() == "120 90 1100 750"; }, 20s))
        << saved().value_or("(none)");
}

// A stored hotkey on a desktop whose portal asks the user, who takes 20 s to answer: the
// window and the page come without waiting for it, and the page's own change answers when
// the portal does.
class WaylandWindowWithASlowPortal : public WaylandWindow {
protected:
    void beforeLaunch() override {
        portal_ = std::make_unique<test::FakePortal>(true, true);
        portal_->answerAfter(20s);
        AppPrefs stored;
        stored.hotkey = Hotkey::make("KeyK", true, true, false, false).value();
        for (const auto& [key, value] : stored.values())
            if (value) defaults_->set(*value, key);
    }
    std::unique_ptr<test::FakePortal> portal_;
};

TEST_F(WaylandWindowWithASlowPortal, TheWindowAndThePageComeFirst) {
    // The page has loaded (SetUp waits for it) in a window on the screen, while the portal
    // has not yet answered the first of its two requests.
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(portal_->answered(), 0);
    EXPECT_EQ(page("window.nimbal.prefs()")["hotkey"], json("Alt+Super+K"));

    // A change from the page waits for the portal; the page's other calls do not.
    portal_->answerAfter(1500ms);
    const json reply = page(
        "(async () => {"
        " let answered = false;"
        " const change = window.nimbal.setPref('hotkey', { code: 'KeyJ', ctrl: true, alt: true })"
        "   .then(r => { answered = true; return r; });"
        " const meanwhile = await window.nimbal.prefs();"
        " return { before: answered, meanwhile: meanwhile.hotkey, after: await change }; })()");
    EXPECT_EQ(reply.value("before", json()), json(false)) << reply;
    EXPECT_EQ(reply.value("meanwhile", json()), json("Alt+Super+K")) << reply;
    EXPECT_EQ(reply.value("after", json()).value("error", json("absent")), json(nullptr)) << reply;
    EXPECT_EQ(reply.value("after", json()).value("prefs", json()).value("hotkey", json()),
              json("Ctrl+Alt+J"))
        << reply;
    EXPECT_EQ(page("window.nimbal.prefs()")["hotkey"], json("Ctrl+Alt+J"));
}

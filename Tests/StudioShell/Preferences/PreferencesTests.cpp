// The preferences store over a real defaults file, with its hotkey on a real X display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Harness/PreferencesHarness.h"
#include "StudioShell/Preferences/Preferences.h"
#include "StudioShell/Updates/UpdateController.h"
#include "StudioShell/Updates/Updates.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/SystemLog.h"
#include "Support/TestSupport.h"

// After the test framework: X.h defines None, a name the framework uses.
#include "StudioShell/Harness/OtherXClient.h"

using namespace nimbal;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Builds the JSON the "hotkey" setting takes: a key code and four booleans. Shift is fixed at
// false, and meta is the key that snapshots call Super, so hotkeyValue("KeyK", true, true) reads
// back as "Alt+Super+K".
json hotkeyValue(const std::string& code, bool meta, bool alt, bool ctrl = false) {
    return {{"code", code}, {"meta", meta}, {"alt", alt}, {"ctrl", ctrl}, {"shift", false}};
}

// Members are built in order of declaration, so the temporary home is in place before the defaults
// store opens. Keep home first.
struct Store {
    test::TempHome home;
    std::shared_ptr<DefaultsStore> defaults = std::make_shared<DefaultsStore>("app.nimbal.Tests");
    // What is on disk once the writer has caught up, read by a store of its own.
    json onDisk() const {
        // Without the flush, the second store could read the file before the latest set() has
        // reached it, and the checks would depend on timing.
        defaults->flush();
        DefaultsStore fresh("app.nimbal.Tests");
        // An absent domain becomes an empty object, so callers can use contains() and value() even
        // when nothing was stored.
        return fresh.persistentDomain("app.nimbal.Tests").value_or(json::object());
    }
};

}  // namespace

TEST(Preferences, CarriesEarlierReleasesMenuBarChoiceOverAtConstruction) {
    const struct {
        const char* name;
        json stored;
        // The value expected under KeepRunningInMenuBar, both on disk and in the snapshot. One old
        // key that is false is enough to give false; the string "no" is not a boolean, so it does
        // not count as off.
        bool keep;
    } cases[] = {
        {"ShowInMenuBar off", {{"ShowInMenuBar", false}}, false},
        {"KeepRunningWhenClosed off", {{"KeepRunningWhenClosed", false}}, false},
        {"both on", {{"ShowInMenuBar", true}, {"KeepRunningWhenClosed", true}}, true},
        {"a legacy key of another type", {{"ShowInMenuBar", "no"}}, true},
        {"the current key wins", {{"KeepRunningInMenuBar", true}, {"ShowInMenuBar", false}}, true},
    };
    // Each case gets a store of its own, since a KeepRunningInMenuBar written by one case would
    // win over the old keys of the next.
    for (const auto& c : cases) {
        Store store;
        // The old keys must be stored before Preferences is constructed: the carry-over happens in
        // the constructor, and start() is not called here.
        for (const auto& [key, value] : c.stored.items()) store.defaults->set(value, key);
        Preferences prefs(store.defaults);
        const json disk = store.onDisk();
        // A missing key falls back to null, which equals neither true nor false, so a value that
        // was not written fails here.
        EXPECT_EQ(disk.value("KeepRunningInMenuBar", json()), json(c.keep)) << c.name;
        EXPECT_FALSE(disk.contains("ShowInMenuBar")) << c.name;
        EXPECT_FALSE(disk.contains("KeepRunningWhenClosed")) << c.name;
        EXPECT_EQ(prefs.snapshot()["keepRunningInMenuBar"], json(c.keep)) << c.name;
    }

    Store untouched;
    untouched.defaults->set(json("kept"), "Other");
    Preferences prefs(untouched.defaults);
    // Comparing the whole domain catches both a lost "Other" and a default written without need.
    EXPECT_EQ(untouched.onDisk(), (json{{"Other", "kept"}})) << "nothing to carry, nothing written";
}

// With an updater, updating automatically is its two settings: off keeps the checks and
// stops the downloads; without one, or where the package manager updates this copy, it reads
// as off, says why, and cannot be changed.
TEST(Preferences, UpdateAutomaticallyLivesInTheUpdatersTwoSettings) {
    Store store;
    Preferences prefs(store.defaults);
    EXPECT_EQ(prefs.snapshot()["updateAutomatically"], json(false));
    EXPECT_EQ(prefs.snapshot()["updatesUnavailable"],
              json("Updates are not available in this build."));
    // Even false, the value it already reads as, is refused with the reason and not accepted as a
    // change of nothing.
    EXPECT_EQ(test::setAndWait(prefs, "updateAutomatically", json(false)),
              "Updates are not available in this build.");

    test::TempDir place;
    UpdateController::Options o;
    o.bundle = place.path() / "Nimbal";
    std::filesystem::create_directories(o.bundle);
    // Names under .invalid are reserved and do not resolve, so no real feed can answer.
    o.feedURL = "https://updates.invalid/feed.xml";
    o.publicKey = "key";
    o.version = "1.0";
    // The updater shares the store, which is why its own key can be read from disk further down.
    o.defaults = store.defaults;
    auto updates = std::make_shared<Updates>();
    auto updater = UpdateController::make(o, updates);
    // The functions are matched by position: read and write checks, then read and write downloads.
    // The two pairs have the same types, so swapping them would still compile and mix up the
    // settings.
    prefs.updater = [updater] {
        return std::optional<Preferences::UpdaterSettings>(Preferences::UpdaterSettings{
            [updater] { return updater->automaticallyChecksForUpdates(); },
            [updater](bool on) { updater->setAutomaticallyChecksForUpdates(on); },
            [updater] { return updater->automaticallyDownloadsUpdates(); },
            [updater](bool on) { updater->setAutomaticallyDownloadsUpdates(on); }});
    };
    // Checks on, downloads off until asked.
    EXPECT_EQ(prefs.snapshot()["updateAutomatically"], json(false));
    EXPECT_EQ(test::setAndWait(prefs, "updateAutomatically", json("yes")), "Expected on or off.");
    // Checks are turned off first so that turning the setting on has to switch on both. Otherwise
    // the check on them below would pass even if set() left them alone.
    updater->setAutomaticallyChecksForUpdates(false);
    EXPECT_EQ(test::setAndWait(prefs, "updateAutomatically", json(true)), std::nullopt);
    EXPECT_TRUE(updater->automaticallyChecksForUpdates());
    EXPECT_TRUE(updater->automaticallyDownloadsUpdates());
    EXPECT_EQ(prefs.snapshot()["updateAutomatically"], json(true));
    // Off changes downloads alone: the pair goes from on/on to on/off, which still reads as false.
    EXPECT_EQ(test::setAndWait(prefs, "updateAutomatically", json(false)), std::nullopt);
    EXPECT_TRUE(updater->automaticallyChecksForUpdates());
    EXPECT_FALSE(updater->automaticallyDownloadsUpdates());
    EXPECT_EQ(prefs.snapshot()["updateAutomatically"], json(false));
    // Null means there is no obstacle, so a reason is present just when the setting cannot be
    // changed.
    EXPECT_EQ(prefs.snapshot()["updatesUnavailable"], json(nullptr));
    store.defaults->flush();
    EXPECT_EQ(store.onDisk()[UpdateController::Key::downloadsAutomatically], json(false));

    // Left to the package manager: off, with its sentence, and the updater's settings kept.
    updater->setAutomaticallyDownloadsUpdates(true);
    // Downloads are on at this point, so the false read below can come only from this reason,
    // which takes precedence over the updater. The refused set(false) must not reach the updater
    // either, or downloads would end up off.
    prefs.updatesUnavailable = [] {
        return std::optional<std::string>("Nimbal is updated by your package manager.");
    };
    EXPECT_EQ(prefs.snapshot()["updateAutomatically"], json(false));
    EXPECT_EQ(prefs.snapshot()["updatesUnavailable"],
              json("Nimbal is updated by your package manager."));
    EXPECT_EQ(test::setAndWait(prefs, "updateAutomatically", json(false)),
              "Nimbal is updated by your package manager.");
    EXPECT_TRUE(updater->automaticallyDownloadsUpdates());
}

TEST(Preferences, KeepRunningInMenuBarIsStoredAndAnnounced) {
    Store store;
    Preferences prefs(store.defaults);
    std::vector<bool> announced;
    prefs.trayChanged = [&](bool on) { announced.push_back(on); };
    // The string "true" is not converted to a boolean. A refused value is neither announced nor
    // stored.
    EXPECT_EQ(test::setAndWait(prefs, "keepRunningInMenuBar", json("true")), "Expected on or off.");
    EXPECT_TRUE(announced.empty());
    EXPECT_FALSE(store.onDisk().contains("KeepRunningInMenuBar"));

    EXPECT_EQ(test::setAndWait(prefs, "keepRunningInMenuBar", json(false)), std::nullopt);
    // One accepted change gives exactly one announcement, carrying the new value.
    EXPECT_EQ(announced, std::vector<bool>{false});
    EXPECT_EQ(store.onDisk()["KeepRunningInMenuBar"], json(false));
    EXPECT_EQ(prefs.snapshot()["keepRunningInMenuBar"], json(false));
    EXPECT_FALSE(prefs.prefs().keepRunningInTray);
}

class PreferencesHotkey : public ::testing::Test {
protected:
    void SetUp() override {
        // gtk_init_check returns false without a display where gtk_init would end the process. A
        // fatal failure in SetUp also keeps the test body from running.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        // The sink holds a pointer to this fixture, so TearDown has to remove it before the
        // fixture is destroyed.
        SystemLog::setSink([this](const std::string& line) { log_.push_back(line); });
        prefs_ = std::make_unique<Preferences>(store_.defaults);
        prefs_->hotkey().onPress = [this] { ++presses_; };
    }
    void TearDown() override { SystemLog::setSink(nullptr); }

    // Presses the keys and waits for one more press to arrive; false when none did.
    bool pressArrives(const std::string& keys) {
        // Counted before the keys go out, so an earlier press cannot satisfy the wait.
        const int before = presses_;
        test::pressKeys(keys);
        // Returns as soon as a press arrives, but a false result costs the full ten seconds. Tests
        // that expect no press therefore use other means.
        return test::runMainLoopUntil([&] { return presses_ > before; }, 10s);
    }

    // Declared first, so the session exists before the store and Preferences are built and
    // outlasts them.
    test::GuiSession gui_;
    Store store_;
    // A pointer, so a test can destroy the object and build another on the same store, as a
    // relaunch would.
    std::unique_ptr<Preferences> prefs_;
    std::vector<std::string> log_;
    int presses_ = 0;
};

TEST_F(PreferencesHotkey, ASecondShortcutReplacesTheFirst) {
    ASSERT_EQ(test::setAndWait(*prefs_, "hotkey", hotkeyValue("KeyK", true, true)), std::nullopt);
    EXPECT_TRUE(pressArrives("super+alt+k"));
    // With CapsLock and NumLock on the shortcut still fires.
    test::pressKeys("Caps_Lock");
    test::pressKeys("Num_Lock");
    EXPECT_TRUE(pressArrives("super+alt+k"));
    // A second press turns each lock off again, so the rest of the test runs without them.
    test::pressKeys("Caps_Lock");
    test::pressKeys("Num_Lock");

    ASSERT_EQ(test::setAndWait(*prefs_, "hotkey", hotkeyValue("KeyJ", false, true, true)),
              std::nullopt);
    EXPECT_EQ(prefs_->snapshot()["hotkey"], json("Ctrl+Alt+J"));
    const int before = presses_;
    // The old shortcut is pressed before the new one, whose arrival ends the wait. A count of
    // exactly one more shows the old press was not delivered, without waiting out a timeout.
    test::pressKeys("super+alt+k");
    EXPECT_TRUE(pressArrives("ctrl+alt+j"));
    EXPECT_EQ(presses_, before + 1) << "the first shortcut no longer fires";
    // The first one is free for others again.
    test::OtherXClient other;
    // X lets one client at a time grab a key with given modifiers, so this succeeds only if the
    // first grab was released.
    EXPECT_TRUE(other.grab(XK_k, Mod4Mask | Mod1Mask));
}

TEST_F(PreferencesHotkey, AStoredShortcutAnotherClientHoldsIsLoggedAtStartAndKeptStored) {
    ASSERT_EQ(test::setAndWait(*prefs_, "hotkey", hotkeyValue("KeyK", true, true)), std::nullopt);
    const json stored = store_.onDisk()["GlobalHotkey"];
    // Without this guard, a shortcut that was not stored would make the later comparisons match
    // null with null.
    ASSERT_FALSE(stored.is_null());
    // Destroying Preferences gives up its grab; otherwise the other client could not take the same
    // keys below.
    prefs_.reset();  // a later launch

    test::OtherXClient other;
    ASSERT_TRUE(other.grab(XK_k, Mod4Mask | Mod1Mask));
    Preferences again(store_.defaults);
    again.start();
    EXPECT_EQ(log_, std::vector<std::string>{"global shortcut Alt+Super+K not registered (-9878)"});
    // After a failed registration the snapshot shows no shortcut, while the file still holds the
    // one the user chose. The two differ on purpose here.
    EXPECT_EQ(again.snapshot()["hotkey"], json(nullptr));
    EXPECT_EQ(store_.onDisk()["GlobalHotkey"], stored);

    // Changes to other settings keep it stored, and so does a refused new shortcut.
    ASSERT_EQ(test::setAndWait(again, "keepRunningInMenuBar", json(false)), std::nullopt);
    ASSERT_TRUE(other.grab(XK_j, ControlMask | Mod1Mask));
    EXPECT_EQ(test::setAndWait(again, "hotkey", hotkeyValue("KeyJ", false, true, true)),
              "Another app uses Ctrl+Alt+J. Try another.");
    // This save follows the refusal. If it wrote the shortcut as the snapshot shows it, null, the
    // stored one would be lost.
    ASSERT_EQ(test::setAndWait(again, "keepRunningInMenuBar", json(true)), std::nullopt);
    EXPECT_EQ(store_.onDisk()["GlobalHotkey"], stored);

    // Once the other client lets go, the next launch registers it again.
    other.ungrabAll();
    Preferences later(store_.defaults);
    int presses = 0;
    later.hotkey().onPress = [&] { ++presses; };
    later.start();
    EXPECT_EQ(later.snapshot()["hotkey"], json("Alt+Super+K"));
    test::pressKeys("super+alt+k");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return presses == 1; }, 10s));
    // Still the one line from the failed start: neither the refused new shortcut nor the
    // successful launch added another.
    EXPECT_EQ(log_.size(), 1u);
}

TEST_F(PreferencesHotkey, StartRegistersTheStoredShortcut) {
    // A function key with Ctrl and Alt switches virtual terminals on many X servers.
    ASSERT_EQ(test::setAndWait(*prefs_, "hotkey", hotkeyValue("F5", true, false)), std::nullopt);
    prefs_.reset();
    Preferences again(store_.defaults);
    int presses = 0;
    again.hotkey().onPress = [&] { ++presses; };
    // Before start() the snapshot already names the stored shortcut, although no key is grabbed
    // yet.
    EXPECT_EQ(again.snapshot()["hotkey"], json("Super+F5"));
    test::pressKeys("super+F5");
    // No event marks the absence of a press, so the main loop runs for a fixed time to let a wrong
    // one arrive.
    test::runMainLoopFor(200ms);
    EXPECT_EQ(presses, 0) << "nothing is grabbed before start()";
    again.start();
    EXPECT_TRUE(log_.empty());
    test::pressKeys("super+F5");
    // Exactly one: the press sent before start() must not turn up late and be counted too.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return presses == 1; }, 10s));
}

#ifndef NDEBUG
// The settings are the main thread's: a debug build stops at a call from another thread.
TEST(PreferencesDeathTest, CallsFromAnotherThreadStopADebugBuild) {
    Store store;
    Preferences prefs(store.defaults);
    // EXPECT_DEATH runs the statement in a child process, so the test itself survives, and matches
    // the pattern against the child's error output. The ".*" leaves room for whatever follows the
    // method name.
    EXPECT_DEATH(std::thread([&] { (void)prefs.snapshot(); }).join(),
                 "Preferences::snapshot.* was called off the main thread");
    EXPECT_DEATH(std::thread([&] { prefs.set("keepRunning", json(true), [](auto) {}); }).join(),
                 "Preferences::set.* was called off the main thread");
}
#endif

// The global hotkey through the desktop portal's GlobalShortcuts, against a fake portal that
// owns the portal's name on the test's own session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>

#include "StudioShell/Harness/FakePortal.h"
#include "StudioShell/Harness/PreferencesHarness.h"
#include "StudioShell/Preferences/GlobalHotkey.h"
#include "StudioShell/Preferences/HotkeyStatus.h"
#include "StudioShell/Preferences/Preferences.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/SystemLog.h"
#include "Support/TestSupport.h"

using namespace nimbal;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakePortal;

namespace {

Hotkey hotkey(const std::string& code, bool command, bool option, bool control) {
    return Hotkey::make(code, command, option, control, false).value();
}

// Registers and waits for the answer.
std::int32_t registered(GlobalHotkey& key, const std::optional<Hotkey>& hotkey) {
    auto status = std::make_shared<std::optional<std::int32_t>>();
    key.registerHotkey(hotkey, [status](std::int32_t s) { *status = s; });
    if (!test::runMainLoopUntil([&] { return status->has_value(); }, 40s)) return 1;
    return **status;
}

// The largest gap between ticks of a main-loop timer, while it runs.
class MainLoopGaps {
public:
    MainLoopGaps() {
        source_ = g_timeout_add(
            10,
            +[](gpointer data) -> gboolean {
                static_cast<MainLoopGaps*>(data)->tick();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    ~MainLoopGaps() { g_source_remove(source_); }
    std::chrono::milliseconds largest() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(largest_);
    }

private:
    void tick() {
        const auto now = std::chrono::steady_clock::now();
        if (last_) largest_ = std::max(largest_, now - *last_);
        last_ = now;
    }
    guint source_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::chrono::steady_clock::duration largest_{};
};

}  // namespace

TEST(PortalHotkey, BindsThroughTheSessionsAndAnActivationIsAPress) {
    test::GuiSession gui;
    FakePortal portal(true, true);
    GlobalHotkey key(GlobalHotkey::Path::portal);
    int presses = 0;
    key.onPress = [&] { ++presses; };

    ASSERT_EQ(registered(key, hotkey("KeyK", true, true, false)), HotkeyStatus::ok);
    auto bindings = portal.bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].id, "show-window");
    EXPECT_EQ(bindings[0].trigger, "ALT+LOGO+k");
    const std::string first = bindings[0].session;

    // An impostor on the bus is not the portal.
    GDBusConnection* other = g_dbus_connection_new_for_address_sync(
        gui.busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(other);
    FakePortal::emitActivated(other, first, "show-window");
    portal.activate(first, "another-id");
    portal.activate(first, "show-window");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presses > 0; }, 10s));
    // Whatever came before the portal's own signal has been handled by now.
    EXPECT_EQ(presses, 1);

    // A new shortcut closes the first session; the old session's activations no longer count.
    ASSERT_EQ(registered(key, hotkey("KeyJ", false, true, true)), HotkeyStatus::ok);
    bindings = portal.bindings();
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[1].trigger, "CTRL+ALT+j");
    EXPECT_NE(bindings[1].session, first);
    EXPECT_EQ(portal.closed(), std::vector<std::string>{first});
    portal.activate(first, "show-window");
    portal.activate(bindings[1].session, "show-window");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presses > 1; }, 10s));
    test::runMainLoopFor(100ms);
    EXPECT_EQ(presses, 2);

    EXPECT_EQ(registered(key, std::nullopt), HotkeyStatus::ok);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return portal.closed().size() == 2u; }, 10s));
    g_object_unref(other);
}

TEST(PortalHotkey, ADeclinedBindingFailsAndThePreviousShortcutIsBoundAgain) {
    test::GuiSession gui;
    test::TempHome home;
    FakePortal portal(true, true);
    Preferences prefs(std::make_shared<DefaultsStore>("app.nimbal.Tests"),
                      GlobalHotkey::Path::portal);
    int presses = 0;
    prefs.hotkey().onPress = [&] { ++presses; };
    ASSERT_EQ(
        test::setAndWait(prefs, "hotkey", json{{"code", "KeyK"}, {"meta", true}, {"alt", true}}),
        std::nullopt);

    portal.declineNext();
    EXPECT_EQ(
        test::setAndWait(prefs, "hotkey", json{{"code", "KeyJ"}, {"ctrl", true}, {"alt", true}}),
        "The desktop refused Ctrl+Alt+J (-3).");
    EXPECT_EQ(prefs.snapshot()["hotkey"], json("Alt+Super+K"));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return portal.bindings().size() == 3u; }, 10s));
    const auto bindings = portal.bindings();
    EXPECT_EQ(bindings[1].trigger, "CTRL+ALT+j");
    EXPECT_EQ(bindings[2].trigger, "ALT+LOGO+k") << "the previous one is bound again";
    // Both sessions before the last were closed: the refused one and the replaced one.
    EXPECT_EQ(portal.closed(),
              (std::vector<std::string>{bindings[0].session, bindings[1].session}));
    portal.activate(bindings[2].session, "show-window");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return presses == 1; }, 10s));
}

TEST(PortalHotkey, WithoutShortcutsInThePortalTheStoreSaysSo) {
    test::GuiSession gui;
    test::TempHome home;
    // First no portal at all, then one that has no GlobalShortcuts.
    for (bool portalRuns : {false, true}) {
        std::unique_ptr<FakePortal> portal;
        if (portalRuns) portal = std::make_unique<FakePortal>(false, true);
        Preferences prefs(std::make_shared<DefaultsStore>("app.nimbal.Tests"),
                          GlobalHotkey::Path::portal);
        EXPECT_EQ(
            test::setAndWait(prefs, "hotkey",
                             json{{"code", "KeyK"}, {"meta", true}, {"alt", true}}),
            "This desktop does not let apps set a global shortcut, so Alt+Super+K cannot be used.")
            << portalRuns;
        EXPECT_EQ(test::setAndWait(prefs, "hotkey", nullptr), std::nullopt);
        if (portal) {
            EXPECT_TRUE(portal->bindings().empty());
        }
    }
}

// While the portal waits for the user, the window and the page go on: registering returns at
// once and the answer comes later, however long the user takes.
TEST(PortalHotkey, ARegistrationThePortalAnswersLateLeavesTheMainLoopRunning) {
    test::GuiSession gui;
    FakePortal portal(true, true);
    portal.answerAfter(1500ms);  // for each of the two requests
    GlobalHotkey key(GlobalHotkey::Path::portal);
    int presses = 0;
    key.onPress = [&] { ++presses; };
    MainLoopGaps gaps;
    test::runMainLoopFor(50ms);  // the timer is ticking
    std::vector<std::int32_t> answers;
    bool returned = false;
    const auto start = std::chrono::steady_clock::now();
    MainQueue::post([&] {
        key.registerHotkey(hotkey("KeyK", true, true, false),
                           [&](std::int32_t status) { answers.push_back(status); });
        returned = true;
    });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return returned; }, 10s));
    EXPECT_TRUE(answers.empty()) << "the portal has not answered yet";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !answers.empty(); }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s) << "the answer really was awaited";
    test::runMainLoopFor(50ms);
    EXPECT_EQ(answers, std::vector<std::int32_t>{HotkeyStatus::ok});
    EXPECT_LT(gaps.largest(), 100ms);

    const auto bindings = portal.bindings();
    ASSERT_EQ(bindings.size(), 1u);
    portal.activate(bindings[0].session, "show-window");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return presses == 1; }, 10s));
}

// A registration made before the portal answered the one before takes its place: the earlier
// one answers at once that it was superseded, and what the portal says to it later binds
// nothing and leaves no session open.
TEST(PortalHotkey, ALaterRegistrationSupersedesOneStillPending) {
    test::GuiSession gui;
    FakePortal portal(true, true);
    portal.answerAfter(1000ms);
    GlobalHotkey key(GlobalHotkey::Path::portal);
    int presses = 0;
    key.onPress = [&] { ++presses; };
    std::vector<std::int32_t> first;
    std::vector<std::int32_t> second;
    key.registerHotkey(hotkey("KeyK", true, true, false),
                       [&](std::int32_t status) { first.push_back(status); });
    // Long enough for the first request to reach the portal, well before it answers.
    test::runMainLoopFor(200ms);
    EXPECT_TRUE(first.empty());
    key.registerHotkey(hotkey("KeyJ", false, true, true),
                       [&](std::int32_t status) { second.push_back(status); });
    EXPECT_EQ(first, std::vector<std::int32_t>{HotkeyStatus::superseded});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !second.empty(); }, 20s));
    EXPECT_EQ(second, std::vector<std::int32_t>{HotkeyStatus::ok});
    // Past every late answer to the first.
    test::runMainLoopFor(1200ms);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
    const auto bindings = portal.bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].trigger, "CTRL+ALT+j");
    // The first one's session was closed, the bound one's was not.
    const auto closed = portal.closed();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_NE(closed[0], bindings[0].session);
    portal.activate(closed[0], "show-window");
    portal.activate(bindings[0].session, "show-window");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presses > 0; }, 10s));
    test::runMainLoopFor(100ms);
    EXPECT_EQ(presses, 1);

    // Clearing while a binding waits supersedes it too.
    key.registerHotkey(hotkey("KeyK", true, true, false),
                       [&](std::int32_t status) { first.push_back(status); });
    test::runMainLoopFor(200ms);
    EXPECT_EQ(registered(key, std::nullopt), HotkeyStatus::ok);
    EXPECT_EQ(first.back(), HotkeyStatus::superseded);
    test::runMainLoopFor(1200ms);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(portal.bindings().size(), 1u);
}

TEST(PortalHotkey, APortalThatWasNotThereIsLookedForAgainAtTheNextRegistration) {
    test::GuiSession gui;
    GlobalHotkey key(GlobalHotkey::Path::portal);
    EXPECT_EQ(registered(key, hotkey("KeyK", true, true, false)), HotkeyStatus::unavailable);
    FakePortal portal(true, true);
    EXPECT_EQ(registered(key, hotkey("KeyK", true, true, false)), HotkeyStatus::ok);
    EXPECT_EQ(portal.bindings().size(), 1u);
}

// Through the store: the page's change answers when the portal does, the stored shortcut
// changes only then, and a failure at launch is logged when the answer comes.
TEST(PortalHotkey, TheStoreAnswersAndLogsWhenThePortalAnswers) {
    test::GuiSession gui;
    test::TempHome home;
    FakePortal portal(true, true);
    portal.answerAfter(500ms);
    auto defaults = std::make_shared<DefaultsStore>("app.nimbal.Tests");
    std::vector<std::string> log;
    SystemLog::setSink([&](const std::string& line) { log.push_back(line); });
    {
        Preferences prefs(defaults, GlobalHotkey::Path::portal);
        std::vector<std::optional<std::string>> answers;
        const auto answer = [&](std::optional<std::string> a) { answers.push_back(a); };
        prefs.set("hotkey", json{{"code", "KeyK"}, {"meta", true}, {"alt", true}}, answer);
        EXPECT_TRUE(answers.empty());
        EXPECT_FALSE(defaults->object("GlobalHotkey"));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return answers.size() == 1; }, 20s));
        EXPECT_EQ(answers[0], std::nullopt);
        EXPECT_EQ(prefs.snapshot()["hotkey"], json("Alt+Super+K"));
        const auto stored = defaults->object("GlobalHotkey");
        ASSERT_TRUE(stored);

        // A change the page makes while one waits takes its place; the late answer keeps it.
        prefs.set("hotkey", json{{"code", "KeyJ"}, {"ctrl", true}, {"alt", true}}, answer);
        test::runMainLoopFor(100ms);
        prefs.set("keepRunningInMenuBar", json(false), answer);
        EXPECT_EQ(answers.size(), 2u) << "other settings answer at once";
        prefs.set("hotkey", nullptr, answer);
        EXPECT_EQ(answers.size(), 4u);
        EXPECT_EQ(answers[2], std::nullopt) << "the superseded change";
        test::runMainLoopFor(1500ms);
        EXPECT_EQ(answers.size(), 4u);
        EXPECT_EQ(prefs.snapshot()["hotkey"], json(nullptr));
        EXPECT_FALSE(defaults->object("GlobalHotkey"));
        ASSERT_EQ(test::setAndWait(prefs, "hotkey",
                                   json{{"code", "KeyK"}, {"meta", true}, {"alt", true}}),
                  std::nullopt);
    }
    // The next launch, where the user declines.
    portal.declineNext();
    Preferences again(defaults, GlobalHotkey::Path::portal);
    again.start();
    EXPECT_TRUE(log.empty()) << "nothing is known yet";
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !log.empty(); }, 20s));
    EXPECT_EQ(log, std::vector<std::string>{"global shortcut Alt+Super+K not registered (-3)"});
    EXPECT_EQ(again.snapshot()["hotkey"], json(nullptr));
    EXPECT_TRUE(defaults->object("GlobalHotkey"));
    SystemLog::setSink(nullptr);
}

// The offer as the updater's notifications move it, and who hears about it.
#include <gtest/gtest.h>

#include <thread>

#include "StudioShell/Updates/Updates.h"

using namespace nimbal;

namespace {

// The two version fields differ on purpose: item("2.0") has version "build-2.0" and displayVersion
// "2.0". The offers expected below hold "2.0", so they can only have come from displayVersion.
Updater::AppcastItem item(const std::string& display) {
    Updater::AppcastItem i;
    i.version = "build-" + display;
    i.displayVersion = display;
    return i;
}

TEST(Updates, ObserversHearEveryChangeInOrderAndNothingElse) {
    auto updates = std::make_shared<Updates>();
    std::vector<std::string> heard;
    // Both observers append to one vector, so comparing it with {"first", "second"} checks the
    // order of registration and that neither ran twice.
    updates->observers.push_back([&] { heard.push_back("first"); });
    updates->observers.push_back([&] { heard.push_back("second"); });
    EXPECT_TRUE(updates->supportsGentleScheduledUpdateReminders());
    EXPECT_TRUE(updates->shouldShowScheduledUpdate(true));
    EXPECT_FALSE(updates->shouldShowScheduledUpdate(false));

    // The steps share one Updates and each starts from the offer the step before it left, so their
    // order matters. "found again, same" is silent because the trimmed " 2.0\n" already gave that
    // offer; moving it to the front would make it notify.
    const struct {
        const char* event;
        std::function<void(Updates&)> apply;
        UpdateOffer expected;
        bool notifies;
    } steps[] = {
        {"found, left to the shell",
         [](Updates& u) { u.willPresentUpdate(false, item(" 2.0\n")); },
         {"2.0", UpdateOffer::Stage::available, true},
         true},
        {"found again, same",
         [](Updates& u) { u.willPresentUpdate(false, item("2.0")); },
         {"2.0", UpdateOffer::Stage::available, true},
         false},
        {"the status menu opened",
         [](Updates& u) { u.seen(); },
         {"2.0", UpdateOffer::Stage::available, false},
         true},
        {"attention when already seen",
         [](Updates& u) { u.didReceiveAttention(); },
         {"2.0", UpdateOffer::Stage::available, false},
         false},
        {"session ended", [](Updates& u) { u.willEndUpdateSession(); }, {}, true},
        {"session ended again", [](Updates& u) { u.willEndUpdateSession(); }, {}, false},
        {"seen with no offer", [](Updates& u) { u.seen(); }, {}, false},
        {"ready on quit",
         [](Updates& u) { EXPECT_TRUE(u.willInstallOnQuit(item("2.1"), [] {})); },
         {"2.1", UpdateOffer::Stage::readyToRestart, true},
         true},
        {"found while ready",
         [](Updates& u) { u.willPresentUpdate(true, item("3.0")); },
         {"2.1", UpdateOffer::Stage::readyToRestart, true},
         false},
        {"session ended while ready",
         [](Updates& u) { u.willEndUpdateSession(); },
         {"2.1", UpdateOffer::Stage::readyToRestart, true},
         false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.event);
        // Emptied before the step runs, so what is compared afterwards is this step's
        // notifications alone.
        heard.clear();
        s.apply(*updates);
        EXPECT_EQ(updates->offer, s.expected);
        const std::vector<std::string> all = {"first", "second"}, none;
        EXPECT_EQ(heard, s.notifies ? all : none);
    }
}

TEST(Updates, TheLastInstallOnQuitCallbackIsTheOneKept) {
    Updates updates;
    EXPECT_FALSE(updates.installNow);
    std::vector<int> installed;
    updates.willInstallOnQuit(item("2.0"), [&] { installed.push_back(1); });
    updates.willInstallOnQuit(item("2.0"), [&] { installed.push_back(2); });
    // Ending the session must not drop the callback, since the update still waits for the quit.
    // The result {2} then shows that the second callback replaced the first and ran once.
    updates.willEndUpdateSession();
    ASSERT_TRUE(updates.installNow);
    updates.installNow();
    EXPECT_EQ(installed, std::vector<int>{2});
}

}  // namespace

#ifndef NDEBUG
// The offer is the main thread's: a debug build stops at a change from another thread.
TEST(UpdatesDeathTest, ChangesFromAnotherThreadStopADebugBuild) {
    auto updates = std::make_shared<Updates>();
    // EXPECT_DEATH runs the statement in a child process, so the parent's object stays as it was
    // for the next check. join() belongs to the statement: a joinable std::thread destroyed
    // without it would call std::terminate, and the child could die without the expected message.
    EXPECT_DEATH(std::thread([&] { updates->seen(); }).join(),
                 "Updates::seen.* was called off the main thread");
    EXPECT_DEATH(std::thread([&] { updates->willPresentUpdate(false, item("2.0")); }).join(),
                 "Updates::willPresentUpdate.* was called off the main thread");
}
#endif

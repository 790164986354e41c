// The updater against a real loopback update site: the check, the offer, the download with
// its progress, the signature, staging, and installing on quit; every refusal leaves the
// installed bundle as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "StudioShell/Harness/UpdateSite.h"
#include "StudioShell/Updates/UpdateController.h"
#include "StudioShell/Updates/UpdateInstall.h"
#include "StudioShell/Updates/UpdateTrial.h"
#include "StudioShell/Updates/Updates.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/SerialQueue.h"
#include "Updater/BundleSwap.h"

using namespace nimbal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A small bundle whose executable prints the version in its Info.json.
void makeBundle(const fs::path& folder, const std::string& version, std::size_t padding = 0) {
    // The script looks for Info.json beside itself, through $0, so a bundle still reports its
    // version after it has been staged, renamed or swapped into place. The quotes in the pattern
    // are part of the key, so CFBundleShortVersionString does not match: a line "CFBundleVersion":
    // "2.0" prints 2.0 and a newline.
    test::writeFile(folder / "nimbal",
                    "#!/bin/sh\nsed -n 's/.*\"CFBundleVersion\": *\"\\([^\"]*\\)\".*/\\1/p' "
                    "\"$(dirname \"$0\")/Info.json\"\n",
                    true);
    test::writeFile(folder / "Info.json",
                    nlohmann::json{{"CFBundleIdentifier", "app.nimbal.UpdateTest"},
                                   {"CFBundleVersion", version},
                                   {"CFBundleShortVersionString", version}}
                        .dump(2));
    // The version stands in a second file as well, so a tree mixed from two versions differs from
    // the snapshots of both, even where Info.json alone would look right.
    test::writeFile(folder / "Resources/app/host.js", "// " + version + "\n");
    // Random bytes do not compress: a long download for the progress and cancel cases.
    std::string noise(padding, '\0');
    for (auto& c : noise) c = static_cast<char>(std::rand());
    // With a padding of 0 there is no noise file at all, and the archive stays tiny for the cases
    // that do not watch the download.
    if (padding) test::writeFile(folder / "Resources/noise.bin", noise);
    // The link is relative to its own folder, so it still resolves after the bundle moves.
    // create_symlink makes no parent folders and throws when the name is taken: it has to follow a
    // write under Resources, and the target folder must not hold an earlier bundle.
    fs::create_symlink("app/host.js", folder / "Resources/host-link.js");
}

// What the bundle's executable prints, or "" when it does not start.
std::string startedVersion(const fs::path& bundle) {
    // popen goes through a shell, so the quotes keep a path with spaces in one piece. Stderr is
    // dropped because a bundle that cannot start is an expected answer here, not noise for the
    // test log.
    FILE* p = ::popen(("'" + (bundle / "nimbal").string() + "' 2>/dev/null").c_str(), "r");
    if (!p) return "";
    char buffer[128] = {};
    std::string out;
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    // The status is that of the shell, and so of the script's last command. A missing executable,
    // a missing Info.json (sed fails) and a death by signal all come out non-zero and give "".
    const int status = ::pclose(p);
    if (status != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The fixture is one installed copy, version 1.0, with its own home, settings and update site.
// Tests publish archives and a feed, drive a controller through its window, and then look at the
// bundle on disk. The bundle's tree as first made is kept for comparison, so a test that installs
// something must not end with expectUnchanged().
class UpdateControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        makeBundle(bundle_, "1.0");
        // Taken after the bundle is complete and before a controller exists, so it is the state
        // that each refusal has to leave behind.
        before_ = test::treeSnapshot(bundle_);
        updates_->observers.push_back([this] { ++notified_; });
    }

    // A release of `version` in the site's folder, as `file`.
    void release(const std::string& version, const std::string& file, std::size_t padding = 0) {
        // The archive is built from the version given here, whatever its file name suggests:
        // release("1.5", "lying.tar.xz") packs a real 1.5 that a feed item can then offer as 2.0.
        test::TempDir work;
        makeBundle(work.path() / "Nimbal", version, padding);
        test::UpdateSite::pack(work.path() / "Nimbal", "nimbal-" + version, site_.root() / file);
    }

    // Makes a controller for the installed 1.0 without starting it. A second call shares the
    // bundle, settings and offer with the first, which is how the tests play a restart of the
    // application. The default delay of an hour keeps the scheduled check out of a test; those
    // that want it pass a fraction of a second.
    std::shared_ptr<UpdateController> controller(double firstCheckDelay = 3600) {
        UpdateController::Options o;
        o.bundle = bundle_;
        o.feedURL = site_.address("feed.xml");
        o.publicKey = site_.key().publicKey;
        o.version = "1.0";
        o.displayVersion = "1.0";
        o.downloads = home_.cache() / "updates";
        o.defaults = defaults_;
        o.firstCheckDelay = firstCheckDelay;
        auto c = UpdateController::make(o, updates_);
        // Asking to quit is merely counted. Nothing ends the test process, so a test that wants
        // the quitting step calls installOnQuit() itself.
        c->requestQuit = [this] { ++quitRequests_; };
        // The flag is read at the time of the call, so a test can change the focus after the
        // controller has been made.
        c->inImmediateFocus = [this] { return focused_; };
        updates_->controller = c;
        return c;
    }

    // Waits for a visible window with this title. The check is an EXPECT because an ASSERT cannot
    // be used in a function that returns a value; callers wrap the call in ASSERT_TRUE to stop
    // there. On a timeout the message gives the title and text that were showing instead, which
    // usually names the refusal.
    bool waitForScreen(UpdateController& c, const std::string& title,
                       std::chrono::milliseconds timeout = 60s) {
        const bool ok = test::runMainLoopUntil(
            [&] { return c.windows().isShown() && c.windows().title() == title; }, timeout);
        EXPECT_TRUE(ok) << "waiting for \"" << title << "\", showing \"" << c.windows().title()
                        << "\": " << c.windows().message();
        return ok;
    }

    // Holds the controller's worker until release() or the end of the scope.
    struct WorkerHold {
        // The queued task blocks on the gate, so whatever is queued after it waits too, while the
        // main thread stays free. share() makes the captured future copyable along with the
        // lambda. Calling drain() while the gate is shut would hang: its sync() would wait for a
        // task that waits for this thread.
        explicit WorkerHold(SerialQueue& worker) {
            worker.async([gate = gate_.get_future().share()] { gate.wait(); });
        }
        ~WorkerHold() { release(); }
        void release() {
            // A promise throws when it is set twice, and the destructor calls release() again
            // after an explicit one, hence the flag.
            if (!released_) gate_.set_value();
            released_ = true;
        }
        std::promise<void> gate_;
        bool released_ = false;
    };

    // Waits until the worker has run everything queued so far and the main thread has run
    // what that posted.
    static void drain(UpdateController& c) {
        // The order matters: sync() first lets the worker finish and post its results, and the
        // marker posted afterwards queues behind them. Posted first, the marker could run before
        // those results, and a test would check too early.
        c.workerForTesting().sync([] {});
        bool reached = false;
        MainQueue::post([&] { reached = true; });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return reached; }, 10s));
    }

    // The end state of a refusal or a cancel: same tree, no staging folder, and an executable that
    // still runs. The staging folder must be gone, so while a downloaded update waits to be
    // installed a test compares the snapshot alone.
    void expectUnchanged() {
        EXPECT_EQ(test::treeSnapshot(bundle_), before_) << "the installed bundle changed";
        EXPECT_FALSE(fs::exists(Updater::stagingFolderFor(bundle_)));
        EXPECT_EQ(startedVersion(bundle_), "1.0");
    }

    // The order of these members counts, because their initialisers run from top to bottom:
    // bundle_ needs place_, and defaults_ needs home_.
    test::GuiSession gui_;
    test::TempHome home_;
    test::TempDir place_;
    fs::path bundle_ = place_.path() / "Nimbal";
    std::map<std::string, std::string> before_;
    test::UpdateSite site_;
    std::shared_ptr<DefaultsStore> defaults_ =
        std::make_shared<DefaultsStore>(home_.config(), "app.nimbal.UpdateTest");
    std::shared_ptr<Updates> updates_ = std::make_shared<Updates>();
    // Counts the observer calls of updates_. A test compares it before and after a step to show
    // that the shell was told of something, or was left alone.
    int notified_ = 0;
    int quitRequests_ = 0;
    bool focused_ = false;
};

// The whole path in one run: offer, slow download, staging, swap on quit, then the first start of
// the new version with a second controller that closes the trial.
TEST_F(UpdateControllerTest, ACheckFindsTheNewerVersionDownloadsVerifiesAndInstallsOnQuit) {
    // Random padding hardly shrinks under xz, so the archive stays close to 3,000,000 bytes. That
    // is the 3.0 MB of the progress text further down, and enough to catch the bar on its way.
    release("2.0", "nimbal-2.0.tar.xz", 3'000'000);
    release("0.9", "nimbal-0.9.tar.xz");
    // The older item comes first, so taking the first entry of the feed instead of comparing
    // versions would fail here.
    site_.writeFeed({site_.item({"nimbal-0.9.tar.xz", "0.9", "0.9"}),
                     site_.item({"nimbal-2.0.tar.xz", "2.0", "2.0", "?slow=1"})});
    auto c = controller();
    c->startUpdater();
    ASSERT_TRUE(c->canCheckForUpdates());
    c->checkForUpdates();
    EXPECT_FALSE(c->canCheckForUpdates()) << "one check at a time";
    ASSERT_TRUE(waitForScreen(*c, "A new version of Nimbal is available!"));
    EXPECT_EQ(c->windows().buttons(),
              (std::vector<std::string>{"Skip This Version", "Later", "Install"}));
    // Shown by the updater itself: offered, and seen.
    EXPECT_EQ(updates_->offer.stage, UpdateOffer::Stage::available);
    EXPECT_EQ(updates_->offer.menuTitle(), "Update to 2.0\u2026");
    EXPECT_FALSE(updates_->offer.showsBadge());

    ASSERT_TRUE(c->windows().press("Install"));
    ASSERT_TRUE(waitForScreen(*c, "Downloading update\u2026"));
    EXPECT_EQ(c->windows().buttons(), std::vector<std::string>{"Cancel"});
    // The bar moves with the bytes.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            // The progress may be unset, so it is tested before it is read. A value strictly
            // between 0.1 and 1 shows that the bar moved with part of the file, and did not just
            // jump from empty to full.
            auto p = c->windows().progress();
            return p && *p > 0.1 && *p < 1.0;
        },
        60s))
        << c->windows().message();
    // Megabytes are decimal: 3,000,000 bytes read as 3.0 MB, where units of 1,048,576 would give
    // 2.9.
    EXPECT_NE(c->windows().message().find(" of 3.0 MB"), std::string::npos)
        << c->windows().message();
    ASSERT_TRUE(waitForScreen(*c, "Ready to install", 120s));
    EXPECT_EQ(c->windows().buttons(), (std::vector<std::string>{"Later", "Install and Relaunch"}));
    EXPECT_EQ(updates_->offer.stage, UpdateOffer::Stage::readyToRestart);
    EXPECT_EQ(updates_->offer.menuTitle(), "Restart to Install 2.0");
    EXPECT_TRUE(updates_->offer.showsBadge());
    EXPECT_TRUE(updates_->installNow);
    EXPECT_GT(notified_, 0);
    // Nothing is installed before the application quits.
    EXPECT_EQ(test::treeSnapshot(bundle_), before_);

    // Later: the window goes, the downloaded update stays offered.
    ASSERT_TRUE(c->windows().press("Later"));
    EXPECT_FALSE(c->windows().isShown());
    EXPECT_EQ(updates_->offer.stage, UpdateOffer::Stage::readyToRestart);

    // installOnQuit() makes the swap here, since nothing has been installed so far. It returns a
    // path just when a relaunch was asked for, and after "Later" the user only wanted the update
    // in place for next time.
    EXPECT_EQ(c->installOnQuit(), std::nullopt) << "installing on quit relaunches nothing";
    EXPECT_EQ(startedVersion(bundle_), "2.0");
    EXPECT_EQ(startedVersion(Updater::previousFolderFor(bundle_)), "1.0")
        << "the old bundle is kept until the new one has started";

    // The new bundle's first start clears what the update left.
    UpdateController::Options next;
    // Filled in by hand because controller() describes version 1.0, and this one stands for the
    // process that the new bundle starts.
    next.bundle = bundle_;
    next.feedURL = site_.address("feed.xml");
    next.publicKey = site_.key().publicKey;
    next.version = "2.0";
    next.displayVersion = "2.0";
    next.downloads = home_.cache() / "updates";
    next.defaults = defaults_;
    next.firstCheckDelay = 3600;
    // Its first start is on trial: the old bundle stays until the page has loaded.
    EXPECT_EQ(UpdateTrial::atLaunch(bundle_), std::nullopt);
    auto started = UpdateController::make(next, updates_);
    started->startUpdater();
    // The cleaning up after a start runs on the worker. Without this wait the next check would
    // pass merely because nothing had run yet; with it, the check shows that the old bundle was
    // spared on purpose.
    drain(*started);
    EXPECT_TRUE(fs::exists(Updater::previousFolderFor(bundle_)));
    started->pageLoaded();
    // pageLoaded() ends the trial, and the removal of the old bundle goes through the worker
    // again, so it has to be waited for before the folder is looked at.
    drain(*started);
    EXPECT_FALSE(fs::exists(Updater::previousFolderFor(bundle_)));
    EXPECT_FALSE(fs::exists(UpdateTrial::markerFor(bundle_)));
    EXPECT_EQ(UpdateTrial::atLaunch(bundle_), std::nullopt) << "a passed trial is never undone";
    EXPECT_EQ(startedVersion(bundle_), "2.0");
}

// A trial is opened by the install, counted by the first atLaunch() and closed by pageLoaded().
// This test leaves out the last step, so the second atLaunch() finds the trial still open and puts
// 1.0 back.
TEST_F(UpdateControllerTest, ANewVersionWhoseFirstStartFailsIsUndoneAtTheNextStartAndSkipped) {
    release("2.0", "nimbal-2.0.tar.xz");
    site_.writeFeed({site_.item({"nimbal-2.0.tar.xz", "2.0", "2.0"})});
    {
        // The controller lives in its own scope, as the process that installed the update would
        // have ended before the next start.
        auto c = controller();
        c->startUpdater();
        c->checkForUpdates();
        ASSERT_TRUE(waitForScreen(*c, "A new version of Nimbal is available!"));
        ASSERT_TRUE(c->windows().press("Install"));
        ASSERT_TRUE(waitForScreen(*c, "Ready to install"));
        ASSERT_TRUE(c->windows().press("Later"));
        EXPECT_EQ(c->installOnQuit(), std::nullopt);
    }
    ASSERT_EQ(startedVersion(bundle_), "2.0");
    // 2.0's first start is counted, then it ends before its page loads (no pageLoaded).
    EXPECT_EQ(UpdateTrial::atLaunch(bundle_), std::nullopt);
    EXPECT_EQ(startedVersion(bundle_), "2.0");
    // The next start finds the trial open: the kept bundle is back, byte for byte, and runs.
    EXPECT_EQ(UpdateTrial::atLaunch(bundle_), bundle_);
    EXPECT_EQ(test::treeSnapshot(bundle_), before_);
    EXPECT_EQ(startedVersion(bundle_), "1.0");
    EXPECT_FALSE(fs::exists(UpdateTrial::markerFor(bundle_)));
    EXPECT_EQ(UpdateTrial::atLaunch(bundle_), std::nullopt) << "undone once";

    // The restored version says so once, in one sentence, and removes the failed bundle.
    auto c = controller();
    c->startUpdater();
    // Checked without running the main loop: the notice is up by the time startUpdater() returns,
    // ahead of any check.
    ASSERT_TRUE(c->windows().isShown());
    EXPECT_EQ(c->windows().title(), "The update was undone");
    EXPECT_EQ(c->windows().message(),
              "Nimbal 2.0 did not start properly, so version 1.0 was restored.");
    ASSERT_TRUE(c->windows().press("OK"));
    // The failed bundle is removed on the worker, so the folder is looked at after the queue has
    // run.
    drain(*c);
    EXPECT_FALSE(fs::exists(Updater::previousFolderFor(bundle_)));
    {
        auto again = controller();
        again->startUpdater();
        EXPECT_FALSE(again->windows().isShown()) << "told once";
    }
    // 2.0 is not offered again, even to a check the user asked for; a newer one is.
    c->checkForUpdates();
    // The feed still lists 2.0. A version that failed its trial is held back even from a check the
    // user asks for, unlike one dismissed with "Skip This Version", which such a check offers
    // again.
    ASSERT_TRUE(waitForScreen(*c, "You\u2019re up to date!"));
    ASSERT_TRUE(c->windows().press("OK"));
    release("2.1", "nimbal-2.1.tar.xz");
    // Both versions are listed, so the offer of 2.1 shows that the block is on 2.0 itself and not
    // on updates as a whole.
    site_.writeFeed({site_.item({"nimbal-2.0.tar.xz", "2.0", "2.0"}),
                     site_.item({"nimbal-2.1.tar.xz", "2.1", "2.1"})});
    c->checkForUpdates();
    ASSERT_TRUE(waitForScreen(*c, "A new version of Nimbal is available!"));
    EXPECT_NE(c->windows().message().find("Nimbal 2.1 is available"), std::string::npos)
        << c->windows().message();
    ASSERT_TRUE(c->windows().press("Later"));
    expectUnchanged();
}

// Here the swap happens at once, inside installNow(), and quitting comes second. Compare the
// install on quit, where the swap waits for installOnQuit() and nothing is relaunched.
TEST_F(UpdateControllerTest, InstallNowAsksTheApplicationToQuitAndRelaunchesTheNewBundle) {
    release("2.0", "nimbal-2.0.tar.xz");
    site_.writeFeed({site_.item({"nimbal-2.0.tar.xz", "2.0", "2.0"})});
    defaults_->set(nlohmann::json(true), UpdateController::Key::downloadsAutomatically);
    auto c = controller(0.05);
    c->startUpdater();
    // A scheduled check with automatic downloads: no window at all, then the badge.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return c->isReadyToInstall(); }, 60s))
        << c->lastError().value_or("");
    EXPECT_FALSE(c->windows().isShown());
    EXPECT_EQ(updates_->offer.stage, UpdateOffer::Stage::readyToRestart);
    EXPECT_TRUE(updates_->offer.showsBadge());
    ASSERT_TRUE(updates_->installNow);
    // The checks below follow without a turn of the main loop, so the swap and the request to quit
    // must both be done when this call returns.
    updates_->installNow();
    EXPECT_EQ(quitRequests_, 1);
    EXPECT_EQ(startedVersion(bundle_), "2.0") << "swapped in before the application quits";
    EXPECT_EQ(startedVersion(Updater::previousFolderFor(bundle_)), "1.0");
    EXPECT_FALSE(c->canCheckForUpdates()) << "checking again while quitting for the new one";
    // The new bundle is already in place, so this call has nothing to swap; it hands back the path
    // to start once the application has gone.
    const auto relaunch = c->installOnQuit();
    ASSERT_EQ(relaunch, bundle_);
    // The relaunch replaces the process with the new bundle's executable.
    test::TempDir out;
    // relaunch() replaces the calling process, so it runs in a child. If it ever returned,
    // _exit(127) ends the child without running the test's destructors or the remaining tests a
    // second time, and the status check below fails.
    const pid_t child = ::fork();
    if (child == 0) {
        // Standard output goes to a file because it survives the exec: what the new executable
        // prints can be read there after the child has ended.
        const int fd = ::open((out.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        UpdateInstall::relaunch(*relaunch);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(test::readFile(out.path() / "out"), "2.0\n");
}

// The leftovers and the new update share the same folders, so the order of the worker's tasks
// decides the outcome: removal first, then staging. The test holds the worker to see that the
// start itself removes nothing, then lets both run.
TEST_F(UpdateControllerTest, WhatAnEarlierUpdateLeftIsRemovedOnTheWorkerAheadOfStaging) {
    const fs::path previous = Updater::previousFolderFor(bundle_);
    const fs::path staging = Updater::stagingFolderFor(bundle_);
    makeBundle(previous, "0.9");
    // The stray file lies in the very folder that 2.0 is about to be unpacked into. A removal that
    // came late would take the new files with it, and one that never came would leave this file
    // among them.
    test::writeFile(staging / "nimbal-2.0/left-by-a-kill", "x");
    release("2.0", "nimbal-2.0.tar.xz");
    site_.writeFeed({site_.item({"nimbal-2.0.tar.xz", "2.0", "2.0"})});
    defaults_->set(nlohmann::json(true), UpdateController::Key::downloadsAutomatically);
    auto c = controller(0.01);
    {
        // The hold is in the queue before startUpdater() adds its work. If the files vanished now,
        // they would have been removed on the main thread.
        WorkerHold hold(c->workerForTesting());
        c->startUpdater();
        // Not on the main thread, where the window waits for it.
        EXPECT_TRUE(fs::exists(previous));
        EXPECT_TRUE(fs::exists(staging / "nimbal-2.0/left-by-a-kill"));
    }
    // The scheduled check stages the update after the removal, not into what it removes.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return c->isReadyToInstall(); }, 60s))
        << c->lastError().value_or("");
    // Looked at before installOnQuit(), which puts the replaced 1.0 at this same path.
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_FALSE(fs::exists(staging / "nimbal-2.0/left-by-a-kill"));
    EXPECT_EQ(c->installOnQuit(), std::nullopt);
    EXPECT_EQ(startedVersion(bundle_), "2.0");
}

TEST_F(UpdateControllerTest, AFailedInstallNowSaysWhyInTheWindowAndKeepsThisVersionRunning) {
    release("2.0", "nimbal-2.0.tar.xz");
    site_.writeFeed({site_.item({"nimbal-2.0.tar.xz", "2.0", "2.0"})});
    // From the updater's window, and from the shell's own offer after a quiet download.
    for (const bool fromWindow : {true, false}) {
        SCOPED_TRACE(fromWindow ? "the window's button" : "the shell's install-now");
        // Automatic downloads are off for the round through the window and on for the quiet one.
        // The setting is written before the controller is made, and both rounds use the same
        // bundle, which the end of the first has shown to be unchanged.
        defaults_->set(nlohmann::json(!fromWindow), UpdateController::Key::downloadsAutomatically);
        auto c = controller(fromWindow ? 3600 : 0.01);
        c->startUpdater();
        if (fromWindow) {
            c->checkForUpdates();
            ASSERT_TRUE(waitForScreen(*c, "A new version of Nimbal is available!"));
            ASSERT_TRUE(c->windows().press("Install"));
            ASSERT_TRUE(waitForScreen(*c, "Ready to install"));
        } else {
            ASSERT_TRUE(test::runMainLoopUntil([&] { return c->isReadyToInstall(); }, 60s))
                << c->lastError().value_or("");
            EXPECT_FALSE(c->windows().isShown());
        }
        ASSERT_TRUE(updates_->installNow);
        // Whatever makes the swap fail: here the staged bundle went away.
        fs::remove_all(Updater::stagingFolderFor(bundle_));
        if (fromWindow)
            ASSERT_TRUE(c->windows().press("Install and Relaunch"));
        else
            updates_->installNow();
        // In the second round no window had been shown at all, so the failure has to open one: the
        // shell's own button has no place to explain it.
        ASSERT_TRUE(waitForScreen(*c, "The update did not work"));
        EXPECT_EQ(c->windows().message(), "The downloaded update is no longer there.");
        EXPECT_EQ(quitRequests_, 0) << "quit for an update that is not in place";
        EXPECT_FALSE(updates_->offer.stage) << "still offered to install";
        EXPECT_FALSE(updates_->installNow);
        ASSERT_TRUE(c->windows().press("OK"));
        EXPECT_FALSE(c->windows().isShown());
        // The failed update is forgotten as well as reported, so quitting later does not try it
        // again.
        EXPECT_EQ(c->installOnQuit(), std::nullopt);
        EXPECT_TRUE(c->canCheckForUpdates());
        expectUnchanged();
    }
}

TEST_F(UpdateControllerTest, AScheduledFindOutOfFocusIsLeftToTheBadgeAndSkippingSilencesIt) {
    release("2.0", "nimbal-2.0.tar.xz");
    site_.writeFeed({site_.item({"nimbal-2.0.tar.xz", "2.0", "2.0"})});
    auto c = controller();
    c->startUpdater();
    // Starts by hand what the timer would start, since this controller's own first check is an
    // hour away.
    c->checkInBackground();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return updates_->offer.stage.has_value(); }, 60s));
    EXPECT_TRUE(updates_->offer.showsBadge()) << "a scheduled find out of focus is unseen";
    EXPECT_FALSE(c->windows().isShown());
    EXPECT_EQ(updates_->offer.accessibilitySuffix(), "update 2.0 available");

    // In focus, the updater shows it itself; skipping it silences later scheduled checks.
    focused_ = true;
    // An offer nobody has seen does not block the next scheduled check. The same version is found
    // again, and this time the focus decides that a window is shown.
    c->checkInBackground();
    ASSERT_TRUE(waitForScreen(*c, "A new version of Nimbal is available!"));
    EXPECT_FALSE(updates_->offer.showsBadge());
    ASSERT_TRUE(c->windows().press("Skip This Version"));
    EXPECT_FALSE(updates_->offer.stage) << "the session ended: no offer";
    const int before = notified_;
    c->checkInBackground();
    EXPECT_FALSE(c->canCheckForUpdates()) << "the scheduled check is running";
    // A skipped version leaves nothing on screen to wait for, so the end of the check is
    // recognised by a new one being allowed.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return c->canCheckForUpdates(); }, 60s));
    EXPECT_FALSE(c->windows().isShown());
    EXPECT_EQ(notified_, before) << "a skipped version is not offered by a scheduled check";
    // A user's check still finds it.
    c->checkForUpdates();
    ASSERT_TRUE(waitForScreen(*c, "A new version of Nimbal is available!"));
    EXPECT_EQ(updates_->offer.stage, UpdateOffer::Stage::available);
    EXPECT_GT(notified_, before);
    ASSERT_TRUE(c->windows().press("Later"));
    // "Later" before a download drops the offer. After a download it stays, as the first test
    // shows, because the update is then ready to install.
    EXPECT_FALSE(updates_->offer.stage);
    expectUnchanged();
}

// A check has two halves: the fetch, which goes on while the worker is held, and the reading of
// the feed, which needs the worker. The test cancels between the two and then makes sure that the
// late result is thrown away.
TEST_F(UpdateControllerTest, TheFeedIsReadOnTheUpdateWorkerAndACancelledChecksResultIsDropped) {
    site_.writeFeed({});
    auto c = controller();
    c->startUpdater();
    {
        WorkerHold hold(c->workerForTesting());
        c->checkForUpdates();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !c->isFetchingForTesting(); }, 60s));
        // The feed's text is here, but its reading waits for the worker.
        EXPECT_EQ(c->windows().title(), "Checking for updates\u2026");
        ASSERT_TRUE(c->windows().press("Cancel"));
        EXPECT_FALSE(c->windows().isShown());
    }
    // The reading that was held back runs now and posts what it found. Without the wait, the
    // window would be looked at before the late result could have shown it.
    drain(*c);
    EXPECT_FALSE(c->windows().isShown()) << "a cancelled check showed " << c->windows().title();
    EXPECT_FALSE(c->lastError());

    // A feed that declares entities is refused, in the window, with a sentence.
    site_.writeFeedText("<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY e \"" +
                        std::string(1000, 'x') +
                        "\">]><rss version=\"2.0\"><channel><title>&e;&e;&e;</title></channel>"
                        "</rss>");
    ASSERT_TRUE(c->canCheckForUpdates());
    c->checkForUpdates();
    ASSERT_TRUE(waitForScreen(*c, "The update did not work"));
    EXPECT_EQ(c->windows().message(),
              "The update feed holds a document type declaration, which a feed may not have, so "
              "it was not read.");
    ASSERT_TRUE(c->windows().press("OK"));
    expectUnchanged();
}

TEST_F(UpdateControllerTest, OnlyAFeedSignedByTheBundlesKeyIsRead) {
    release("2.0", "nimbal-2.0.tar.xz");
    // The text is written out here, and not by writeFeed(), so that the cases can sign it, leave
    // it unsigned or change it afterwards.
    const std::string feed = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" xmlns:nimbal=\"" +
                             std::string(Updater::kFeedNamespace) + "\"><channel>\n" +
                             site_.item({"nimbal-2.0.tar.xz", "2.0", "2.0"}) + "</channel></rss>\n";
    const auto other = Updater::makeKeyPair();
    const std::string mismatch =
        "The update feed\u2019s signature does not match this build\u2019s key, so it was not "
        "read.";
    const struct {
        const char* name;
        std::function<void()> publish;
        std::string message;
    } cases[] = {
        {"no signature", [&] { site_.writeFeedText(feed, ""); },
         "The update feed\u2019s signature could not be fetched, so the feed was not read."},
        {"a signature that is not one",
         [&] {
             site_.writeFeedText(feed);
             // Written after the feed, whose own call has just put a good signature in this place.
             test::writeFile(site_.root() / "feed.xml.sig", "not a signature\n");
         },
         "The update feed has no valid signature, so it was not read."},
        {"signed by another key", [&] { site_.writeFeedText(feed, other.secretKey); }, mismatch},
        {"changed after it was signed",
         [&] {
             site_.writeFeedText(feed);
             // The added comment is harmless XML and changes nothing that the feed says, so the
             // signature is the one thing that can tell.
             test::writeFile(site_.root() / "feed.xml", feed + "<!-- -->");
         },
         mismatch},
        // Signed, and still refused by the reader.
        {"a document type declaration",
         [&] {
             // The text starts again at <rss because its XML declaration has to go: one already
             // stands in front, and XML allows it nowhere but at the very start. With no second
             // key given, the bundle's key signs it, so the refusal comes from the reader.
             site_.writeFeedText("<?xml version=\"1.0\"?><!DOCTYPE rss>" +
                                 feed.substr(feed.find("<rss")));
         },
         "The update feed holds a document type declaration, which a feed may not have, so it "
         "was not read."},
    };
    // One controller goes through all the cases and then reads the good feed, which also shows
    // that a refusal leaves nothing behind that blocks a later check.
    auto c = controller();
    c->startUpdater();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        k.publish();
        ASSERT_TRUE(c->canCheckForUpdates());
        c->checkForUpdates();
        ASSERT_TRUE(waitForScreen(*c, "The update did not work"));
        EXPECT_EQ(c->windows().message(), k.message);
        EXPECT_FALSE(updates_->offer.stage) << "a refused feed offers nothing";
        ASSERT_TRUE(c->windows().press("OK"));
        expectUnchanged();
    }
    // The same feed, signed by the bundle's key, is read.
    site_.writeFeedText(feed);
    c->checkForUpdates();
    ASSERT_TRUE(waitForScreen(*c, "A new version of Nimbal is available!"));
    ASSERT_TRUE(c->windows().press("Later"));
    expectUnchanged();
}

TEST_F(UpdateControllerTest, PreparingChecksAndUnpacksTheDownloadedFileItselfNeverALinkToIt) {
    release("2.0", "nimbal-2.0.tar.xz");
    const fs::path signedArchive = site_.root() / "nimbal-2.0.tar.xz";
    // The signature fits the bytes that the link leads to. Were the link followed, the signature
    // would match, so the refusal below rests on the download being a link.
    const auto signature = Updater::signFile(signedArchive, site_.key().secretKey);
    ASSERT_TRUE(signature);
    const fs::path downloaded = home_.cache() / "updates/update.archive";
    fs::create_directories(downloaded.parent_path());
    // Whoever may write the downloads folder points the download at another signed file.
    fs::create_symlink(signedArchive, downloaded);
    auto staged =
        UpdateInstall::prepare(downloaded, *signature, site_.key().publicKey, bundle_, "2.0");
    // Turns both outcomes into text, so that a wrongly accepted link is reported as "staged"
    // beside the expected sentence.
    EXPECT_EQ(staged ? std::string("staged") : staged.error(),
              "The downloaded update could not be read.");
    expectUnchanged();
    // The link goes first because copy_file refuses a name that is taken. The same bytes,
    // signature and key then pass as a plain file, which leaves the link as the sole difference.
    fs::remove(downloaded);
    fs::copy_file(signedArchive, downloaded);
    staged = UpdateInstall::prepare(downloaded, *signature, site_.key().publicKey, bundle_, "2.0");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(startedVersion(*staged), "2.0");
}

// Writes a signed-looking release whose archive holds an entry outside its folder.
void writeEscapingArchive(const fs::path& file) {
    // The archive is written entry by entry, because packing a real folder gives no entry with
    // such a path. Everything else about it is in order: it has its folder, and an Info.json that
    // says 2.0.
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_xz(a);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    // The last path leaves nimbal-2.0 with the first ".." and the folder being unpacked into with
    // the second, so an unpacker that followed it would write escaped.txt beside that folder.
    const struct {
        const char* path;
        std::string data;
        int type;
    } entries[] = {{"nimbal-2.0/", "", AE_IFDIR},
                   {"nimbal-2.0/Info.json", R"({"CFBundleVersion": "2.0"})", AE_IFREG},
                   {"nimbal-2.0/../../escaped.txt", "out", AE_IFREG}};
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path);
        archive_entry_set_perm(entry, 0755);
        archive_entry_set_filetype(entry, e.type);
        // The size goes into the entry's header, so it is set before the header is written; the
        // folder, with empty data, gets 0.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        archive_write_header(a, entry);
        archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

TEST_F(UpdateControllerTest, EveryRefusedUpdateSaysWhyAndLeavesTheBundleAsItWas) {
    release("2.0", "good.tar.xz");
    release("1.5", "lying.tar.xz");  // an archive of 1.5 offered as 2.0
    writeEscapingArchive(site_.root() / "escaping.tar.xz");
    const auto other = Updater::makeKeyPair();
    // Signed first, then one byte changed.
    fs::copy_file(site_.root() / "good.tar.xz", site_.root() / "tampered.tar.xz");
    // The item is made while the copy is still intact, so its signature and length belong to the
    // good bytes. Made after the change below, it would describe the changed file and match it.
    const std::string tamperedItem = site_.item({"tampered.tar.xz", "2.0", "2.0"});
    {
        std::string bytes = test::readFile(site_.root() / "tampered.tar.xz");
        // Flipping one bit is sure to change the byte and keeps the length, so the size check
        // passes and the signature has to catch it.
        bytes[bytes.size() / 2] ^= 0x20;
        test::writeFile(site_.root() / "tampered.tar.xz", bytes);
    }
    const auto goodLength = fs::file_size(site_.root() / "good.tar.xz");
    // Each case is wrong in one way, so its sentence names the check that refused it. The sizes
    // are decimal megabytes: 3 << 30 is 3,221,225,472 bytes, shown as 3221.2 MB. One byte less
    // than the real length is enough for the feed's size not to fit the download.
    const struct {
        const char* name;
        std::string item;
        std::string message;
    } cases[] = {
        {"tampered", tamperedItem, "The update's signature does not match: it was not installed."},
        {"wrong key", site_.item({"good.tar.xz", "2.0", "2.0", "", other.secretKey}),
         "The update's signature does not match: it was not installed."},
        {"truncated",
         site_.item({"good.tar.xz", "2.0", "2.0", "?cut=" + std::to_string(goodLength / 2)}),
         "The download was cut off before it was complete."},
        {"longer than the feed says",
         site_.item({"good.tar.xz", "2.0", "2.0", "", std::nullopt, goodLength - 1}),
         "The download is not the size the update feed says."},
        {"escaping", site_.item({"escaping.tar.xz", "2.0", "2.0"}),
         "The update archive holds an entry outside its folder "
         "(nimbal-2.0/../../escaped.txt), so it was not installed."},
        {"another version inside", site_.item({"lying.tar.xz", "2.0", "2.0"}),
         "The downloaded update is not the version the update feed offers."},
        {"larger than any update",
         site_.item({"good.tar.xz", "2.0", "2.0", "", std::nullopt, std::uint64_t(3) << 30}),
         "The update feed gives the update as 3221.2 MB, more than an update may be (2147.5 MB), "
         "so it was not downloaded."},
    };
    auto c = controller();
    c->startUpdater();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        site_.writeFeed({k.item});
        ASSERT_TRUE(c->canCheckForUpdates());
        c->checkForUpdates();
        // The faulty items are offered like good ones, since the feed itself is well signed; the
        // refusal comes after "Install".
        ASSERT_TRUE(waitForScreen(*c, "A new version of Nimbal is available!"));
        ASSERT_TRUE(c->windows().press("Install"));
        ASSERT_TRUE(waitForScreen(*c, "The update did not work"));
        EXPECT_EQ(c->windows().message(), k.message);
        ASSERT_TRUE(c->windows().press("OK"));
        EXPECT_FALSE(c->windows().isShown());
        EXPECT_FALSE(updates_->offer.stage);
        EXPECT_FALSE(updates_->installNow);
        EXPECT_EQ(c->installOnQuit(), std::nullopt);
        expectUnchanged();
        EXPECT_FALSE(fs::exists(place_.path().parent_path() / "escaped.txt"));
        // The refused download goes too, so the next case starts with an empty place.
        EXPECT_FALSE(fs::exists(home_.cache() / "updates/update.archive"));
    }

    // More than the disk holds: refused before a byte is fetched.
    {
        UpdateController::Options small;
        small.bundle = bundle_;
        small.feedURL = site_.address("feed.xml");
        small.publicKey = site_.key().publicKey;
        small.version = "1.0";
        small.displayVersion = "1.0";
        small.downloads = home_.cache() / "updates";
        small.defaults = defaults_;
        small.firstCheckDelay = 3600;
        // Stands in for the disk and reports 100,000,000 bytes, the 100.0 MB of the message, so
        // the test does not depend on the machine's free space.
        small.folderSpace = [](const fs::path&) {
            return std::optional<Updater::FolderSpace>(Updater::FolderSpace{100'000'000, 1});
        };
        auto tight = UpdateController::make(small, updates_);
        tight->startUpdater();
        // The feed claims 30,000,000 bytes for a far smaller archive. Had the download run, the
        // size would have been the complaint; the sentence about disk space shows that the check
        // came first.
        site_.writeFeed({site_.item(
            {"good.tar.xz", "2.0", "2.0", "?slow=1", std::nullopt, std::uint64_t(30'000'000)})});
        tight->checkForUpdates();
        ASSERT_TRUE(waitForScreen(*tight, "A new version of Nimbal is available!"));
        ASSERT_TRUE(tight->windows().press("Install"));
        ASSERT_TRUE(waitForScreen(*tight, "The update did not work"));
        EXPECT_EQ(tight->windows().message(),
                  "The update needs 217.1 MB of free disk space to download and unpack, and "
                  "there is 100.0 MB. Make room, then try again.");
        ASSERT_TRUE(tight->windows().press("OK"));
        EXPECT_FALSE(fs::exists(home_.cache() / "updates/update.archive"));
        expectUnchanged();
    }

    // An older version only: up to date, never a downgrade.
    release("0.9", "old.tar.xz");
    // 1.0 is the installed version, and equal does not count as newer. Both items can point at the
    // same archive because neither is downloaded.
    site_.writeFeed(
        {site_.item({"old.tar.xz", "0.9", "0.9"}), site_.item({"old.tar.xz", "1.0", "1.0"})});
    c->checkForUpdates();
    ASSERT_TRUE(waitForScreen(*c, "You\u2019re up to date!"));
    EXPECT_EQ(c->windows().message(), "Nimbal 1.0 is the newest version available.");
    ASSERT_TRUE(c->windows().press("OK"));
    EXPECT_FALSE(updates_->offer.stage);
    expectUnchanged();
}

TEST_F(UpdateControllerTest, CancellingTheDownloadStopsItAndLeavesNothing) {
    release("2.0", "nimbal-2.0.tar.xz", 2'000'000);
    site_.writeFeed({site_.item({"nimbal-2.0.tar.xz", "2.0", "2.0", "?slow=1"})});
    auto c = controller();
    c->startUpdater();
    c->checkForUpdates();
    ASSERT_TRUE(waitForScreen(*c, "A new version of Nimbal is available!"));
    ASSERT_TRUE(c->windows().press("Install"));
    // Waits for some bytes to arrive, so that the cancel meets a running download with something
    // on disk to remove.
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return c->windows().progress().value_or(0) > 0.02; }, 60s));
    ASSERT_TRUE(c->windows().press("Cancel"));
    EXPECT_FALSE(c->windows().isShown());
    // Checked straight after the button, without running the main loop: the part file is gone when
    // the press returns.
    EXPECT_FALSE(fs::exists(home_.cache() / "updates/update.archive"));
    EXPECT_FALSE(updates_->offer.stage);
    EXPECT_TRUE(c->canCheckForUpdates());
    // A later check starts afresh and the cancelled download reports nothing meanwhile.
    site_.writeFeed({});
    // The feed is empty now, so a new offer or a finished download could come only from the
    // cancelled one.
    c->checkForUpdates();
    ASSERT_TRUE(waitForScreen(*c, "You\u2019re up to date!"));
    EXPECT_FALSE(c->isReadyToInstall());
    expectUnchanged();
}

// A copy that does not update itself says why as soon as it is asked, in the updater's
// window, and never fetches anything: a build without a release channel, and a copy the
// package manager keeps (dpkg lists it, or its user cannot replace it).
TEST_F(UpdateControllerTest, ACopyThatDoesNotUpdateItselfSaysWhyAndFetchesNothing) {
    // A newer version is really published, so when nothing is offered it is for the copy's own
    // reasons and not for want of an update.
    release("2.0", "nimbal-2.0.tar.xz");
    site_.writeFeed({site_.item({"nimbal-2.0.tar.xz", "2.0", "2.0"})});
    test::TempDir dpkg;
    const std::string notHere = "Updates are not available in this build.";
    const std::string packaged = "Nimbal is updated by your package manager.";
    const struct {
        const char* name;
        std::string feed, key;
        std::function<void()> install;
        std::string sentence;
    } cases[] = {
        {"no feed", "", site_.key().publicKey, [] {}, notHere},
        {"no key", site_.address("feed.xml"), "", [] {}, notHere},
        {"plain http elsewhere", "http://example.com/feed.xml", site_.key().publicKey, [] {},
         notHere},
        {"listed by dpkg", site_.address("feed.xml"), site_.key().publicKey,
         [&] {
             // A dpkg list names one installed path on each line. This one holds the bundle's
             // executable, which marks the copy as the package manager's.
             test::writeFile(dpkg.path() / "nimbal.list",
                             "/.\n/usr\n" + (bundle_ / "nimbal").string() + "\n");
         },
         packaged},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Runs before the controller is made, so the list is already in place whenever the
        // controller looks.
        k.install();
        UpdateController::Options o;
        o.bundle = bundle_;
        o.feedURL = k.feed;
        o.publicKey = k.key;
        o.version = "1.0";
        o.displayVersion = "1.0";
        o.downloads = home_.cache() / "updates";
        o.dpkgInfo = dpkg.path();
        o.defaults = defaults_;
        // With this delay and automatic downloads on, a scheduled check would come well within the
        // 200 ms that the main loop runs below.
        o.firstCheckDelay = 0.01;
        defaults_->set(nlohmann::json(true), UpdateController::Key::downloadsAutomatically);
        auto c = UpdateController::make(o, updates_);
        c->startUpdater();
        EXPECT_FALSE(c->available());
        EXPECT_EQ(c->unavailableSentence(), k.sentence);
        // The menus' item stays enabled: choosing it tells why.
        ASSERT_TRUE(c->canCheckForUpdates());
        c->checkForUpdates();
        // The sentence is there without a turn of the main loop, since there is no answer from the
        // network to wait for.
        ASSERT_TRUE(c->windows().isShown());
        EXPECT_EQ(c->windows().message(), k.sentence);
        EXPECT_FALSE(c->isFetchingForTesting());
        ASSERT_TRUE(c->windows().press("OK"));
        EXPECT_FALSE(c->windows().isShown());
        // No scheduled check either, with automatic downloads on.
        c->checkInBackground();
        EXPECT_FALSE(c->isFetchingForTesting());
        // The condition is never met on purpose: the loop runs its full time, to give an unwanted
        // check the chance to happen.
        test::runMainLoopUntil([] { return false; }, 200ms);
        EXPECT_FALSE(updates_->offer.stage);
        EXPECT_FALSE(fs::exists(home_.cache() / "updates"));
        // Clears the list for what follows. The cases that wrote none are fine too, as fs::remove
        // does not fail on a missing file.
        fs::remove(dpkg.path() / "nimbal.list");
        expectUnchanged();
    }
    EXPECT_STREQ(UpdateController::unavailableText, "Updates are not available in this build.");

    // Listed for another bundle, dpkg's list leaves this one to update itself.
    test::writeFile(dpkg.path() / "nimbal.list", "/usr/lib/nimbal/nimbal\n");
    // Just enough options to ask whether the copy updates itself; this controller is not started.
    UpdateController::Options o;
    o.bundle = bundle_;
    o.feedURL = site_.address("feed.xml");
    o.publicKey = site_.key().publicKey;
    o.version = "1.0";
    o.dpkgInfo = dpkg.path();
    o.defaults = defaults_;
    EXPECT_TRUE(UpdateController::make(o, updates_)->available());
}

TEST_F(UpdateControllerTest, TheAutomaticSettingsPersistUnderTheUpdatersOwnKeys) {
    {
        auto c = controller();
        // With nothing stored, checking is on and downloading is off. Both are then turned to the
        // opposite, so a setting that was lost would show up as its default.
        EXPECT_TRUE(c->automaticallyChecksForUpdates());
        EXPECT_FALSE(c->automaticallyDownloadsUpdates());
        c->setAutomaticallyChecksForUpdates(false);
        c->setAutomaticallyDownloadsUpdates(true);
    }
    // The second store reads from the same folder on its own, so the values have to be on disk
    // first.
    defaults_->flush();
    DefaultsStore reread(home_.config(), "app.nimbal.UpdateTest");
    EXPECT_EQ(reread.boolean(UpdateController::Key::checksAutomatically), false);
    EXPECT_EQ(reread.boolean(UpdateController::Key::downloadsAutomatically), true);
    auto c = controller();
    EXPECT_FALSE(c->automaticallyChecksForUpdates());
    EXPECT_TRUE(c->automaticallyDownloadsUpdates());
}

// A kill at every step of the swap leaves, at the bundle's path, one whole bundle that
// starts: the old one or the new one, never a mixture or nothing.
TEST_F(UpdateControllerTest, ASigkillAtEveryStepOfTheSwapLeavesABundleThatStarts) {
    test::TempDir staged;
    makeBundle(staged.path() / "nimbal-2.0", "2.0");
    const auto newTree = test::treeSnapshot(staged.path() / "nimbal-2.0");
    // Steps 0 to 5 are points within the swap where the child is killed. The swap has no step 6,
    // so the last round runs to its end and covers the undisturbed case.
    for (int step = 0; step <= 6; ++step) {
        SCOPED_TRACE(step);
        // Each round starts from a whole 1.0 and a freshly staged 2.0, whatever the last kill
        // left. The old tree must go before makeBundle(), whose link would otherwise find its name
        // taken.
        fs::remove_all(bundle_);
        Updater::removeLeftovers(bundle_);
        makeBundle(bundle_, "1.0");
        fs::remove_all(Updater::stagingFolderFor(bundle_));
        fs::create_directories(Updater::stagingFolderFor(bundle_));
        // copy_symlinks keeps the link in Resources a link. Followed instead, it would become a
        // plain file, and the installed tree would no longer be the one in newTree.
        fs::copy(staged.path() / "nimbal-2.0", Updater::stagingFolderFor(bundle_) / "nimbal-2.0",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The hook is a plain function pointer, so its lambda cannot capture the step; a static is
        // visible without capture. It is assigned separately because a static's initialiser runs
        // once, not once a round, and before the fork so that the child has it.
        static int killAt;
        killAt = step;
        const pid_t child = ::fork();
        if (child == 0) {
            // Set in the child alone, so the parent lives on to look at what the kill left.
            Updater::setSwapStepHookForTesting(+[](int n) {
                if (n == killAt) ::raise(SIGKILL);
            });
            const auto failed =
                UpdateInstall::install(bundle_, Updater::stagingFolderFor(bundle_) / "nimbal-2.0");
            ::_exit(failed ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        EXPECT_EQ(killed, step <= 5) << status;
        // Taken before the leftovers are removed, so this is the bundle as the user would find it
        // right after the kill.
        const auto tree = test::treeSnapshot(bundle_);
        const std::string version = startedVersion(bundle_);
        // Tree and version must belong together. Which of the two bundles is there depends on the
        // step, and either will do as long as it is whole.
        EXPECT_TRUE((tree == before_ && version == "1.0") || (tree == newTree && version == "2.0"))
            << "version " << version;
        // The next start tidies up whatever the kill left.
        Updater::removeLeftovers(bundle_);
        EXPECT_FALSE(fs::exists(Updater::stagingFolderFor(bundle_)));
        EXPECT_FALSE(fs::exists(Updater::previousFolderFor(bundle_)));
        EXPECT_FALSE(version.empty());
    }
}

}  // namespace

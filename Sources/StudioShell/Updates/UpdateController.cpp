/*
 * Carries an update from the feed to a swapped bundle as a state machine driven on the main
 * thread. A check fetches the feed and its signature, the worker verifies and parses them, and the
 * find is then dropped, downloaded quietly or offered; the downloaded archive goes back to the
 * worker to be staged, and waits in the ready phase for install-now or quit. phase_ says which
 * step is running, staged_ holds the prepared bundle, and generation_ lets late worker results
 * recognise that they are stale. userInitiated_ decides whether progress and failures get a
 * window. startUpdater has to come first in a launch, since it settles the previous update before
 * any check is scheduled.
 */
#include "StudioShell/Updates/UpdateController.h"

#include "GLibBase/MainThread.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Updates/UpdateInstall.h"
#include "StudioShell/Updates/UpdateTrial.h"
#include "StudioShell/Updates/UpdaterDelegate.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/SerialQueue.h"
#include "StudioShell/platform/SystemLog.h"
#include "StudioShell/platform/Weak.h"
#include "StudioShell/platform/XdgFolders.h"
#include "Updater/BundleSwap.h"
#include "Updater/DownloadRoom.h"
#include "Updater/Signature.h"
#include "Updater/UpdateAddress.h"
#include "Updater/UpdatedBy.h"

namespace nimbal {

namespace fs = std::filesystem;

namespace {

// 4,194,304 bytes, the limit given to fetchText, because the whole feed is held in memory as one
// string until its signature has been checked.
constexpr std::size_t kMaxFeedBytes = 4 * 1024 * 1024;
// One line of base64 for 64 bytes, with room for its line end.
constexpr std::size_t kMaxFeedSignatureBytes = 256;

}  // namespace

// A key missing from the bundle becomes an empty string here, and the constructor turns an empty
// feed, key or version into "updates are off" instead of an error.
UpdateController::Options UpdateController::optionsForMainBundle(
    std::shared_ptr<DefaultsStore> defaults) {
    assertMainThread();
    const Bundle& bundle = Bundle::main();
    Options o;
    o.bundle = bundle.root();
    o.feedURL = bundle.infoString("SUFeedURL").value_or("");
    o.publicKey = bundle.infoString("SUPublicEDKey").value_or("");
    o.version = bundle.infoString("CFBundleVersion").value_or("");
    // Falls back on o.version, so that has to be filled in first.
    o.displayVersion = bundle.infoString("CFBundleShortVersionString").value_or(o.version);
    o.downloads = Xdg::cacheHome() / Bundle::applicationId() / "Updates";
    o.defaults = std::move(defaults);
    return o;
}

// The constructor is private so that a shared_ptr owns every controller: the callbacks use
// shared_from_this and weak_from_this, which need one.
std::shared_ptr<UpdateController> UpdateController::make(Options options,
                                                         std::weak_ptr<UpdaterDelegate> delegate) {
    assertMainThread();
    return std::shared_ptr<UpdateController>(
        new UpdateController(std::move(options), std::move(delegate)));
}

// The first test that matches gives the reason. unavailable_ is set only here, so available()
// keeps one answer for the controller's whole life.
UpdateController::UpdateController(Options options, std::weak_ptr<UpdaterDelegate> delegate)
    : options_(std::move(options)), delegate_(std::move(delegate)) {
    if (options_.feedURL.empty() || options_.publicKey.empty() || options_.version.empty()) {
        unavailable_ = Unavailable::notInThisBuild;
        unavailableReason_ = "the bundle names no update feed or key";
    } else if (!Updater::isAllowedUpdateAddress(options_.feedURL)) {
        unavailable_ = Unavailable::notInThisBuild;
        unavailableReason_ = "the update feed is not an https address";
    } else if (Updater::updatedBy(options_.bundle, options_.dpkgInfo) ==
               Updater::UpdatedBy::packageManager) {
        unavailable_ = Unavailable::packageManager;
        unavailableReason_ = "the package manager updates " + options_.bundle.string();
    }
    // The delegate is locked anew at each call, so one that has gone is simply not told.
    windows_.onAttention = [this] {
        if (auto d = this->delegate()) d->didReceiveAttention();
    };
}

UpdateController::~UpdateController() {
    // Joins a preparation still running; its result is dropped with us.
    worker_.reset();
}

// The order matters: the note of an undone update is taken first, then the trial state is read,
// and only then may leftovers go, because during a trial the replaced bundle is still needed.
void UpdateController::startUpdater() {
    assertMainThread();
    SystemLog::write("running " + Product::name() + " " + options_.displayVersion + " (" +
                     options_.version + ")");
    if (!available()) {
        SystemLog::write("updates are off: " + unavailableReason_);
        return;
    }
    if (auto restored = UpdateTrial::takeNote(options_.bundle)) {
        // Stored before the first check is scheduled, so that check already filters the failed
        // version out of the feed.
        options_.defaults->set(nlohmann::json(restored->failed.version), Key::failedVersion);
        // OK closes the window directly and not through endSession: no update session is running
        // that the delegate would have to hear the end of.
        windows_.show(
            {"The update was undone", restored->sentence(), std::nullopt, {"OK"}, [this](int) {
                 windows_.close();
             }});
    }
    // A new version's first start keeps the bundle it replaced until its page has loaded.
    onTrial_ = UpdateTrial::onTrial(options_.bundle);
    // Else this bundle started, so the one it replaced and any stale staging can go: on the
    // worker, since a whole bundle takes a while to remove, and ahead of any staging there.
    if (!onTrial_) worker().async([bundle = options_.bundle] { Updater::removeLeftovers(bundle); });
    // An archive still here belongs to an earlier run. The error code keeps a failed removal from
    // throwing during launch.
    std::error_code ec;
    fs::remove(archiveFile(), ec);
    if (automaticallyChecksForUpdates()) schedule(options_.firstCheckDelay);
}

// Does the clean-up that startUpdater put off. Only the first load of a trial gets past the flag;
// later loads, and starts without a trial, return at once.
void UpdateController::pageLoaded() {
    assertMainThread();
    if (!onTrial_) return;
    onTrial_ = false;
    // The trial is ended before the removal is queued, so the replaced bundle is not deleted while
    // the trial still counts as running.
    UpdateTrial::end(options_.bundle);
    SystemLog::write("update trial passed: " + options_.displayVersion + " loaded its page");
    worker().async([bundle = options_.bundle] { Updater::removeLeftovers(bundle); });
}

// Notes the trial for the next start: the new version's pair first, then the pair of the version
// now running. Both install paths call it only after the swap has succeeded.
void UpdateController::installed() {
    UpdateTrial::begin(
        options_.bundle,
        {item_ ? item_->version : std::string(), item_ ? item_->displayVersion : std::string()},
        {options_.version, options_.displayVersion});
}

// Keeps one chain of checks alive: each firing checks, then schedules the next after
// checkInterval, even if the check itself was passed over because a window was open. Example: the
// first schedule takes number 1; turning checks off raises the counter to 2, and turning them on
// again takes 3. When the first post fires it holds 1, sees 3 and stops.
void UpdateController::schedule(double seconds) {
    const std::uint64_t mine = ++schedules_;
    scheduled_ = available() && automaticallyChecksForUpdates();
    if (!scheduled_) return;
    MainQueue::postAfter(seconds, weakly(shared_from_this(), [mine](UpdateController& c) {
                             // A later schedule, or checks turned off, replaced this one.
                             if (c.schedules_ != mine) return;
                             c.checkInBackground();
                             c.schedule(c.options_.checkInterval);
                         }));
}

std::string UpdateController::packageManagerText() {
    return Product::name() + " is updated by your package manager.";
}

// The user's wording, apart from unavailableReason_, which goes to the log. A missing feed or key
// and a disallowed address share one sentence.
std::optional<std::string> UpdateController::unavailableSentence() const {
    assertMainThread();
    if (!unavailable_) return std::nullopt;
    return *unavailable_ == Unavailable::packageManager ? packageManagerText()
                                                        : std::string(unavailableText);
}

// The window test is needed beside the phase, because an offer or a result on screen already has
// the phase back at idle.
bool UpdateController::canCheckForUpdates() const {
    assertMainThread();
    // Without updates a check only says why, so it may always start.
    if (!available()) return !windows_.isShown();
    // Not once install-now has put the new bundle in place: the application is quitting.
    return (phase_ == Phase::idle || phase_ == Phase::ready) && !windows_.isShown() && !relaunch_;
}

void UpdateController::checkForUpdates() {
    assertMainThread();
    if (!canCheckForUpdates()) return;
    if (auto why = unavailableSentence()) {
        windows_.show(
            {"Software Update", *why, std::nullopt, {"OK"}, [this](int) { windows_.close(); }});
        return;
    }
    // An update is already staged, so it is shown again and nothing is fetched.
    if (phase_ == Phase::ready) {
        userInitiated_ = true;
        showReady();
        return;
    }
    check(true);
}

// Stricter than a user's check: the ready phase also stops it, so a staged update is not replaced
// by a scheduled find.
void UpdateController::checkInBackground() {
    assertMainThread();
    if (!available() || phase_ != Phase::idle || windows_.isShown() || relaunch_) return;
    check(false);
}

// On until the user has stored a choice; automatic downloading, by contrast, starts off.
bool UpdateController::automaticallyChecksForUpdates() const {
    assertMainThread();
    return options_.defaults->boolean(Key::checksAutomatically).value_or(true);
}

void UpdateController::setAutomaticallyChecksForUpdates(bool on) {
    assertMainThread();
    // Stored before schedule runs, since schedule reads the setting back.
    options_.defaults->set(nlohmann::json(on), Key::checksAutomatically);
    if (!on) {
        // Makes the post already waiting stale. A check that is under way is left to finish.
        ++schedules_;
        // Turning checks on looks at this flag, so setting "on" twice does not start a second
        // chain.
        scheduled_ = false;
    } else if (!scheduled_) {
        schedule(options_.firstCheckDelay);
    }
}

bool UpdateController::automaticallyDownloadsUpdates() const {
    assertMainThread();
    return options_.defaults->boolean(Key::downloadsAutomatically).value_or(false);
}

void UpdateController::setAutomaticallyDownloadsUpdates(bool on) {
    assertMainThread();
    options_.defaults->set(nlohmann::json(on), Key::downloadsAutomatically);
}

// One fixed path for every version, which is how a start, a failure or a cancel can remove the
// archive without knowing what was being downloaded.
fs::path UpdateController::archiveFile() const {
    return options_.downloads / "update.archive";
}

void UpdateController::check(bool userInitiated) {
    userInitiated_ = userInitiated;
    phase_ = Phase::checking;
    lastError_.reset();
    if (userInitiated_) {
        windows_.show(
            {"Checking for updates\u2026", "", -1.0, {"Cancel"}, [this](int) { cancelSession(); }});
    }
    // The number goes along through both fetches and the worker job. Cancelling raises the
    // counter, so whatever arrives afterwards no longer matches and is dropped.
    const auto generation = ++generation_;
    fetch_.fetchText(
        options_.feedURL, kMaxFeedBytes,
        weakly(shared_from_this(),
               [generation](UpdateController& c, Expected<std::string, std::string> text) {
                   if (c.generation_ != generation) return;
                   if (!text) return c.fail(text.error());
                   c.fetchFeedSignature(generation, std::move(text).value());
               }));
}

// Passes on the check's generation without raising it, as this is the second half of the same
// check. The feed travels unread inside the callback until the worker has verified it.
void UpdateController::fetchFeedSignature(std::uint64_t generation, std::string feed) {
    // After the feed, so the signature read is the one served for the feed fetched.
    fetch_.fetchText(
        Updater::feedSignatureAddress(options_.feedURL), kMaxFeedSignatureBytes,
        weakly(shared_from_this(), [generation, feed = std::move(feed)](
                                       UpdateController& c,
                                       Expected<std::string, std::string> signature) mutable {
            if (c.generation_ != generation) return;
            if (!signature)
                return c.fail(
                    "The update feed\u2019s signature could not be fetched, so the feed was not "
                    "read.");
            // Only the maintainer's feed reaches the reader: its signature is checked over the
            // exact bytes first, and all of it is done off the main thread.
            c.worker().async([weak = c.weak_from_this(), generation, feed = std::move(feed),
                              signature = std::move(signature).value(), key = c.options_.publicKey,
                              version = c.options_.version,
                              failed = c.options_.defaults->string(Key::failedVersion)] {
                Expected<std::optional<Updater::AppcastItem>, std::string> best =
                    std::optional<Updater::AppcastItem>();
                // A refusal comes back as a sentence for the user, and the feed is then not parsed
                // at all.
                if (auto refused = Updater::verifyFeed(feed, signature, key)) {
                    best = unexpected(*refused);
                } else {
                    // Example: with 11 running, 13 noted as failed and a feed of 12 and 13, item
                    // 13 is erased and bestUpdate chooses from 12 alone. Without a noted failure
                    // nothing is erased.
                    auto items = Updater::parseAppcast(feed);
                    if (items) {
                        // A version whose start failed here is not offered again.
                        std::erase_if(items.value(), [&](const Updater::AppcastItem& i) {
                            return failed && i.version == *failed;
                        });
                        best = Updater::bestUpdate(items.value(), version);
                    } else {
                        best = unexpected(items.error());
                    }
                }
                MainQueue::post([weak, generation, best = std::move(best)] {
                    // Locked here and not on the worker: if the worker dropped the last reference,
                    // the destructor would run there and wait for its own thread.
                    auto c = weak.lock();
                    // A cancelled or replaced check reports nothing.
                    if (!c || c->generation_ != generation) return;
                    c->checked(best);
                });
            });
        }));
}

// Tells three results apart: an error, success without an item (nothing newer), and success with
// the item to handle.
void UpdateController::checked(
    const Expected<std::optional<Updater::AppcastItem>, std::string>& best) {
    if (!best) return fail(best.error());
    if (!best.value()) {
        SystemLog::write("update check: " + Product::name() + " " + options_.displayVersion +
                         " is the newest");
        if (userInitiated_) {
            windows_.show({"You\u2019re up to date!",
                           Product::name() + " " + options_.displayVersion +
                               " is the newest version available.",
                           std::nullopt,
                           {"OK"},
                           [this](int) { endSession(); }});
            // Idle while the window is still open, so its OK has no fetch to cancel; the open
            // window itself keeps another check from starting.
            phase_ = Phase::idle;
            return;
        }
        return endSession();
    }
    found(*best.value());
}

// Created on first use. All jobs share this one serial queue, so a clean-up queued at start is
// finished before a later staging begins.
SerialQueue& UpdateController::worker() {
    if (!worker_) worker_ = std::make_unique<SerialQueue>("nimbal.update");
    return *worker_;
}

// A scheduled find passes three gates in order: the skipped version, automatic download, then the
// delegate's say on showing it. A user's own check passes them all by, so it offers even a version
// skipped before.
void UpdateController::found(const Updater::AppcastItem& item) {
    item_ = item;
    SystemLog::write("update check: " + item.displayVersion + " (" + item.version +
                     ") is available");
    if (!userInitiated_) {
        if (options_.defaults->string(Key::skippedVersion) == item.version) {
            phase_ = Phase::idle;
            return;
        }
        // Fetched and staged without asking; the shell tells the user once it is ready.
        if (automaticallyDownloadsUpdates()) return download(item);
    }
    auto d = delegate();
    bool shown = true;
    // Without a delegate, or with one that does not support gentle reminders, the find is shown.
    // An unset inImmediateFocus counts as not in focus.
    if (!userInitiated_ && d && d->supportsGentleScheduledUpdateReminders())
        shown = d->shouldShowScheduledUpdate(inImmediateFocus ? inImmediateFocus() : false);
    if (d) d->willPresentUpdate(shown, item);
    if (!shown) {
        // Left to the shell's badge; the user's choice of it starts a check of their own.
        phase_ = Phase::idle;
        return;
    }
    // Once shown, a scheduled find goes on as the user's session, so its download progress and any
    // failure get windows too.
    userInitiated_ = true;
    offer(item);
}

void UpdateController::offer(const Updater::AppcastItem& item) {
    phase_ = Phase::idle;
    windows_.show({"A new version of " + Product::name() + " is available!",
                   Product::name() + " " + item.displayVersion + " is available \u2014 you have " +
                       options_.displayVersion + ". Would you like to install it now?",
                   std::nullopt,
                   {"Skip This Version", "Later", "Install"},
                   [this, item](int index) {
                       // The index follows the button order: 0 skips, 1 is later, 2 installs.
                       // Installing returns before endSession because the session continues with
                       // the download.
                       if (index == 2) return download(item);
                       if (index == 0)
                           options_.defaults->set(nlohmann::json(item.version),
                                                  Key::skippedVersion);
                       endSession();
                   }});
}

// Space is checked in two places, the downloads folder and the folder that will hold the staging,
// as they may lie on different filesystems. A refusal ends in fail before the phase becomes
// downloading.
void UpdateController::download(const Updater::AppcastItem& item) {
    item_ = item;
    std::error_code ec;
    fs::create_directories(options_.downloads, ec);
    // Before a byte is fetched: the feed's length is the feed server's word.
    if (auto refused = Updater::roomForArchive(
            item.length, options_.folderSpace(options_.downloads),
            options_.folderSpace(Updater::stagingFolderFor(options_.bundle).parent_path())))
        return fail(*refused);
    phase_ = Phase::downloading;
    if (userInitiated_) {
        windows_.show({"Downloading update\u2026",
                       "0 of " + Updater::megabytes(item.length),
                       0.0,
                       {"Cancel"},
                       [this](int) { cancelSession(); }});
    }
    auto self = shared_from_this();
    fetch_.download(
        item.url, item.length, archiveFile(),
        weakly(self,
               [](UpdateController& c, std::uint64_t received, std::uint64_t total) {
                   // A quiet download has no window to update, and a total of 0 would divide by
                   // zero. Otherwise 5 of 20 bytes gives 0.25.
                   if (!c.userInitiated_ || total == 0) return;
                   c.windows_.setProgress(
                       static_cast<double>(received) / total,
                       Updater::megabytes(received) + " of " + Updater::megabytes(total));
               }),
        weakly(self, [item](UpdateController& c, std::optional<std::string> error) {
            if (error) return c.fail(*error);
            c.phase_ = Phase::preparing;
            if (c.userInitiated_)
                c.windows_.show({"Preparing update\u2026",
                                 "Checking the download\u2019s signature.",
                                 -1.0,
                                 {},
                                 [](int) {}});
            // The preparation gets a number of its own, which prepared's caller compares before it
            // hands over the staged path.
            const auto generation = ++c.generation_;
            const fs::path archive = c.archiveFile();
            const Options& o = c.options_;
            c.worker().async([weak = c.weak_from_this(), generation, archive, item,
                              key = o.publicKey, bundle = o.bundle] {
                auto staged =
                    UpdateInstall::prepare(archive, item.edSignature, key, bundle, item.version);
                std::error_code ec;
                // The archive goes whether or not staging worked: on success the staged folder is
                // what gets installed, and after a failure the next attempt downloads again.
                fs::remove(archive, ec);
                MainQueue::post([weak, generation, item, staged = std::move(staged)]() mutable {
                    auto c = weak.lock();
                    if (!c || c->generation_ != generation) return;
                    c->prepared(item, std::move(staged));
                });
            });
        }));
}

void UpdateController::prepared(const Updater::AppcastItem& item,
                                Expected<fs::path, std::string> staged) {
    if (!staged) return fail(staged.error());
    // staged_ and the ready phase are set together, and both installers ask for both.
    staged_ = staged.value();
    phase_ = Phase::ready;
    SystemLog::write("update " + item.displayVersion + " is ready and installs on quit");
    // Held weakly, so the delegate may keep this function past the controller's life; calling it
    // then does nothing.
    std::function<void()> now =
        weakly(shared_from_this(), [](UpdateController& c) { c.installNow(); });
    if (auto d = delegate()) d->willInstallOnQuit(item, now);
    if (userInitiated_) showReady();
}

// "Later" only ends the session: endSession leaves the ready phase and staged_ alone, so the
// update still goes in on quit or can be shown again.
void UpdateController::showReady() {
    const std::string version = item_ ? item_->displayVersion : std::string();
    windows_.show({"Ready to install",
                   Product::name() + " " + version +
                       " has been downloaded and will be installed when you quit. Install it "
                       "now to relaunch with the new version.",
                   std::nullopt,
                   {"Later", "Install and Relaunch"},
                   [this](int index) {
                       if (index == 1) return installNow();
                       endSession();
                   }});
}

void UpdateController::installNow() {
    // The delegate holds a function that leads here and may call it late or twice; after the first
    // run staged_ is empty and the call does nothing.
    if (phase_ != Phase::ready || !staged_) return;
    // Swapped in while this version still runs, so a failure can be told and this version
    // keeps running; only a bundle that is in place is quit for.
    const auto failed = UpdateInstall::install(options_.bundle, *staged_);
    // Cleared before fail can run, because fail takes a filled staged_ to mean that an update is
    // still ready.
    staged_.reset();
    phase_ = Phase::idle;
    if (failed) {
        SystemLog::write("update not installed: " + *failed);
        if (auto d = delegate()) d->didWithdrawStagedUpdate();
        // Makes fail show its window even if the update was found and staged quietly.
        userInitiated_ = true;
        return fail(*failed);
    }
    installed();
    SystemLog::write("update " + (item_ ? item_->displayVersion : std::string()) +
                     " installed, relaunching");
    // Set before requestQuit, since installOnQuit reads it as the application ends to know that
    // the swap is done and the bundle must be started.
    relaunch_ = true;
    windows_.close();
    if (requestQuit) requestQuit();
}

// The common end of every failed step. lastError_ stays until the next check clears it, and a
// staged update, if there is one, puts the phase back to ready and not to idle.
void UpdateController::fail(const std::string& sentence) {
    lastError_ = sentence;
    SystemLog::write("update failed: " + sentence);
    std::error_code ec;
    fs::remove(archiveFile(), ec);
    phase_ = staged_ ? Phase::ready : Phase::idle;
    if (userInitiated_) {
        windows_.show({"The update did not work", sentence, std::nullopt, {"OK"}, [this](int) {
                           endSession();
                       }});
        return;
    }
    endSession();
}

void UpdateController::cancelSession() {
    fetch_.cancel();
    // fetch_.cancel stops the transfer, but a job already on the worker runs on; the new number
    // makes its result be ignored.
    ++generation_;
    std::error_code ec;
    fs::remove(archiveFile(), ec);
    if (phase_ != Phase::ready) phase_ = Phase::idle;
    endSession();
}

// Ready survives, any other running phase is cancelled back to idle. The delegate is told last,
// when phase and flag are settled, so it sees the state the next check will start from.
void UpdateController::endSession() {
    windows_.close();
    if (phase_ != Phase::ready && phase_ != Phase::idle) {
        fetch_.cancel();
        phase_ = Phase::idle;
    }
    userInitiated_ = false;
    if (auto d = delegate()) d->willEndUpdateSession();
}

// Answers a bundle only after install-now. An update that was merely waiting is swapped in with no
// answer, so the application ends and the new version runs at the next launch.
std::optional<fs::path> UpdateController::installOnQuit() {
    assertMainThread();
    // Installed already, by install-now: start it.
    if (relaunch_) return options_.bundle;
    if (phase_ != Phase::ready || !staged_) return std::nullopt;
    // Left before the swap is tried, so a second call finds nothing to install.
    phase_ = Phase::idle;
    // A failure is only logged here, as the application is ending and the user has no window left
    // to read it in.
    if (auto failed = UpdateInstall::install(options_.bundle, *staged_)) {
        SystemLog::write("update not installed: " + *failed);
        return std::nullopt;
    }
    installed();
    SystemLog::write("update " + (item_ ? item_->displayVersion : std::string()) + " installed");
    staged_.reset();
    return std::nullopt;
}

}  // namespace nimbal

#pragma once
// The updater: scheduled and user-started checks of the update feed, the download, its
// verification and staging, and installing on quit or at once. It tells its delegate
// (Updates) what it is doing, and shows its own window only for checks the user started
// and for scheduled finds the delegate asks it to show. Main thread only.
#include <glib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "StudioShell/Updates/UpdateFetch.h"
#include "StudioShell/Updates/UpdateWindows.h"
#include "Updater/Appcast.h"
#include "Updater/DownloadRoom.h"

namespace nimbal {

class DefaultsStore;
class SerialQueue;
class UpdaterDelegate;

class UpdateController : public std::enable_shared_from_this<UpdateController> {
public:
    static constexpr const char* unavailableText = "Updates are not available in this build.";
    // The sentence for a bundle the package manager keeps up to date, e.g. "Nimbal is updated
    // by your package manager."
    static std::string packageManagerText();

    // The updater's own keys in the application's defaults.
    struct Key {
        static constexpr const char* checksAutomatically = "UpdaterChecksAutomatically";
        static constexpr const char* downloadsAutomatically = "UpdaterDownloadsAutomatically";
        static constexpr const char* skippedVersion = "UpdaterSkippedVersion";
        // A version whose first start failed and was undone: never offered again.
        static constexpr const char* failedVersion = "UpdaterFailedVersion";
    };

    struct Options {
        std::filesystem::path bundle;
        std::string feedURL;    // Info.json's SUFeedURL
        std::string publicKey;  // Info.json's SUPublicEDKey
        std::string version;    // CFBundleVersion: what the feed's versions are ordered against
        std::string displayVersion;
        std::filesystem::path downloads;                        // where archives are downloaded to
        std::filesystem::path dpkgInfo = "/var/lib/dpkg/info";  // dpkg's file lists
        // The free space of a folder's filesystem (tests give a small disk).
        std::function<std::optional<Updater::FolderSpace>(const std::filesystem::path&)>
            folderSpace = Updater::folderSpace;
        std::shared_ptr<DefaultsStore> defaults;
        double firstCheckDelay = 10;
        double checkInterval = 24 * 60 * 60;
    };
    // For the running bundle: its Info.json, downloads under the user's cache folder.
    static Options optionsForMainBundle(std::shared_ptr<DefaultsStore> defaults);

    static std::shared_ptr<UpdateController> make(Options options,
                                                  std::weak_ptr<UpdaterDelegate> delegate);
    ~UpdateController();
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Removes what an earlier update left (the started bundle is the new one; on the update
    // worker) and schedules the checks. Once, at launch. An update's first start keeps the
    // bundle it replaced until pageLoaded; a version restored after a failed update says so.
    void startUpdater();
    // The studio page loaded: a new version's trial is over.
    void pageLoaded();

    // False where the bundle has no feed or key, or its package manager updates it (it is not
    // the user's to replace): then nothing is ever fetched.
    bool available() const { return !unavailable_; }
    // Why this bundle does not update itself, in a sentence for the user; absent when it does.
    std::optional<std::string> unavailableSentence() const;
    // Whether a check may start now. Where updates are not available, a check only says why.
    bool canCheckForUpdates() const;
    // A check the user asked for, shown in the updater's window.
    void checkForUpdates();
    // A scheduled check: quiet unless the delegate asks for the window.
    void checkInBackground();

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyDownloadsUpdates() const;
    void setAutomaticallyDownloadsUpdates(bool on);

    // Called as the application ends: swaps a staged update in. Answers the bundle to start
    // when an install-now put it in place (install-now swaps while running, then quits; when
    // the swap fails it says why in the window and the application keeps running).
    std::optional<std::filesystem::path> installOnQuit();

    // Set by the owner: ends the application (the host stopped first); install-now uses it.
    std::function<void()> requestQuit;
    // Whether the application is in the user's immediate focus (its window is active).
    std::function<bool()> inImmediateFocus;

    // For tests.
    UpdateWindows& windows() { return windows_; }
    bool isReadyToInstall() const { return phase_ == Phase::ready; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    // The "nimbal.update" worker that reads the feed and stages updates, in that order.
    SerialQueue& workerForTesting() { return worker(); }
    bool isFetchingForTesting() const { return fetch_.busy(); }

private:
    enum class Phase { idle, checking, downloading, preparing, ready };

    UpdateController(Options options, std::weak_ptr<UpdaterDelegate> delegate);
    void schedule(double seconds);
    void check(bool userInitiated);
    void fetchFeedSignature(std::uint64_t generation, std::string feed);
    void checked(const Expected<std::optional<Updater::AppcastItem>, std::string>& best);
    void found(const Updater::AppcastItem& item);
    void offer(const Updater::AppcastItem& item);
    void download(const Updater::AppcastItem& item);
    void prepared(const Updater::AppcastItem& item,
                  Expected<std::filesystem::path, std::string> staged);
    void showReady();
    void installNow();
    void installed();
    void fail(const std::string& sentence);
    void endSession();
    void cancelSession();
    std::filesystem::path archiveFile() const;
    SerialQueue& worker();
    std::shared_ptr<UpdaterDelegate> delegate() const { return delegate_.lock(); }

    Options options_;
    std::weak_ptr<UpdaterDelegate> delegate_;
    enum class Unavailable { notInThisBuild, packageManager };
    std::optional<Unavailable> unavailable_;
    std::string unavailableReason_;  // for the log
    Phase phase_ = Phase::idle;
    bool userInitiated_ = false;
    bool relaunch_ = false;
    bool onTrial_ = false;
    std::optional<Updater::AppcastItem> item_;
    std::optional<std::filesystem::path> staged_;
    std::optional<std::string> lastError_;
    UpdateFetch fetch_;
    UpdateWindows windows_;
    std::unique_ptr<SerialQueue> worker_;
    // Counts schedules of the next check: a check posted by an earlier one does nothing.
    std::uint64_t schedules_ = 0;
    bool scheduled_ = false;
    // Which check or preparation is current: a cancelled or replaced one reports nothing.
    std::uint64_t generation_ = 0;
};

}  // namespace nimbal

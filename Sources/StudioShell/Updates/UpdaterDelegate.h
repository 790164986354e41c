#pragma once
// What the updater tells, and asks, the application about an update it is handling. All on
// the main thread.
#include <functional>

#include "Updater/Appcast.h"

namespace nimbal {

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;

    // Whether a scheduled find may be left to the application's own quiet presentation.
    virtual bool supportsGentleScheduledUpdateReminders() const = 0;
    // Whether the updater should show a scheduled update in its own window.
    virtual bool shouldShowScheduledUpdate(bool immediateFocus) const = 0;
    // An update is about to be presented, by the updater's window when `shownByUpdater`.
    virtual void willPresentUpdate(bool shownByUpdater, const Updater::AppcastItem& item) = 0;
    // The updater's window got the user's attention.
    virtual void didReceiveAttention() = 0;
    // The updater is done with its windows for this update.
    virtual void willEndUpdateSession() = 0;
    // A verified update is staged and will be installed on quit; `installNow` installs it
    // at once and relaunches. Answers whether the application takes care of telling the user.
    virtual bool willInstallOnQuit(const Updater::AppcastItem& item,
                                   std::function<void()> installNow) = 0;
    // The staged update is gone (installing it failed): nothing is ready to install any more.
    virtual void didWithdrawStagedUpdate() = 0;
};

}  // namespace nimbal

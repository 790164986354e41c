#pragma once
// The pending update offer as the shell shows it (the menu bar badge, the status menu's
// update item), fed by the updater's notifications. One per process. Main thread only.
#include <functional>
#include <memory>
#include <vector>

#include "ShellPolicy/UpdateOffer.h"
#include "StudioShell/Updates/UpdaterDelegate.h"

namespace nimbal {

class UpdateController;

class Updates : public UpdaterDelegate {
public:
    UpdateOffer offer;
    // The updater's install-now callback from the last install-on-quit notification.
    std::function<void()> installNow;
    // Called after every change of `offer`, in the order added.
    std::vector<std::function<void()>> observers;
    // Starts checks and says whether one may start; set at launch.
    std::weak_ptr<UpdateController> controller;

    // The user looked at the shell's presentation of the offer.
    void seen();

    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    bool shouldShowScheduledUpdate(bool immediateFocus) const override;
    void willPresentUpdate(bool shownByUpdater, const Updater::AppcastItem& item) override;
    void didReceiveAttention() override;
    void willEndUpdateSession() override;
    bool willInstallOnQuit(const Updater::AppcastItem& item,
                           std::function<void()> installNow) override;
    void didWithdrawStagedUpdate() override;

private:
    // Applies `change` to a copy of the offer; stores it and notifies when it differs.
    void change(const std::function<void(UpdateOffer&)>& apply);
};

}  // namespace nimbal

#include "StudioShell/Updates/Updates.h"

namespace nimbal {

void Updates::change(const std::function<void(UpdateOffer&)>& apply) {
    UpdateOffer next = offer;
    apply(next);
    if (next == offer) return;
    offer = std::move(next);
    // A copy: an observer may add another.
    const auto callbacks = observers;
    for (const auto& observer : callbacks)
        if (observer) observer();
}

void Updates::seen() {
    change([](UpdateOffer& o) { o.seen(); });
}

bool Updates::shouldShowScheduledUpdate(bool immediateFocus) const {
    return UpdateOffer::updaterShowsScheduledUpdate(immediateFocus);
}

void Updates::willPresentUpdate(bool shownByUpdater, const Updater::AppcastItem& item) {
    change([&](UpdateOffer& o) { o.found(item.displayVersion, shownByUpdater); });
}

void Updates::didReceiveAttention() {
    change([](UpdateOffer& o) { o.attention(); });
}

void Updates::willEndUpdateSession() {
    change([](UpdateOffer& o) { o.finished(); });
}

bool Updates::willInstallOnQuit(const Updater::AppcastItem& item, std::function<void()> now) {
    installNow = std::move(now);
    change([&](UpdateOffer& o) { o.readyOnQuit(item.displayVersion); });
    return true;
}

void Updates::didWithdrawStagedUpdate() {
    installNow = nullptr;
    change([](UpdateOffer& o) { o = UpdateOffer{}; });
}

}  // namespace nimbal

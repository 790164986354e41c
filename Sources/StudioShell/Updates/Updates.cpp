/*
 * Turns the updater's notifications into edits of `offer`, which go through change() so that
 * observers hear only of real differences.
 */
#include "StudioShell/Updates/Updates.h"

#include "GLibBase/MainThread.h"

namespace nimbal {

void Updates::change(const std::function<void(UpdateOffer&)>& apply) {
    // The edit works on a copy, so one that leaves it equal to `offer` wakes nobody. The new offer
    // is stored before the observers run, so they read the new state.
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
    assertMainThread();
    change([](UpdateOffer& o) { o.seen(); });
}

bool Updates::shouldShowScheduledUpdate(bool immediateFocus) const {
    assertMainThread();
    return UpdateOffer::updaterShowsScheduledUpdate(immediateFocus);
}

void Updates::willPresentUpdate(bool shownByUpdater, const Updater::AppcastItem& item) {
    assertMainThread();
    change([&](UpdateOffer& o) { o.found(item.displayVersion, shownByUpdater); });
}

void Updates::didReceiveAttention() {
    assertMainThread();
    change([](UpdateOffer& o) { o.attention(); });
}

void Updates::willEndUpdateSession() {
    assertMainThread();
    change([](UpdateOffer& o) { o.finished(); });
}

bool Updates::willInstallOnQuit(const Updater::AppcastItem& item, std::function<void()> now) {
    assertMainThread();
    // Stored before the change, so observers already find the callback; it is replaced even when
    // the offer stays equal.
    installNow = std::move(now);
    change([&](UpdateOffer& o) { o.readyOnQuit(item.displayVersion); });
    return true;
}

void Updates::didWithdrawStagedUpdate() {
    assertMainThread();
    // Cleared first, so observers never see the withdrawn callback.
    installNow = nullptr;
    change([](UpdateOffer& o) { o = UpdateOffer{}; });
}

}  // namespace nimbal

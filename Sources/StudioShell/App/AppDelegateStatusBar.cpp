// The status item as the launch sequence creates and wires it.
#include "GLibBase/MainThread.h"
#include "ModelNames/ModelNames.h"
#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/Bundle/AppRoot.h"
#include "StudioShell/Menus/ShellActions.h"
#include "StudioShell/StatusItem/StatusBarController.h"
#include "StudioShell/Updates/UpdateController.h"
#include "StudioShell/Updates/Updates.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

// Built on the first call and kept, so the status item and the window title read from one
// instance. Without an application root the path stays empty and ModelNames is made all the same;
// the root isn't looked up again.
const std::shared_ptr<ModelNames>& AppDelegate::modelNames() {
    if (!modelNames_) {
        std::optional<std::filesystem::path> script;
        if (auto root = appRoot()) script = *root / "public/model-name.js";
        modelNames_ = std::make_shared<ModelNames>(script);
    }
    return modelNames_;
}

// Creates the item on the first call and returns the same one afterwards. updates_ must be set by
// then, since the new item is added to its observers.
const std::shared_ptr<StatusBarController>& AppDelegate::statusBar() {
    assertMainThread();
    if (!statusBar_) {
        // The delegate owns the item through statusBar_, so hooks holding the delegate strongly
        // could keep both alive for good.
        const std::weak_ptr<Updates> updates = updates_;
        const std::weak_ptr<AppDelegate> self = weak_from_this();
        StatusBarController::UpdateHooks hooks;
        hooks.offer = [updates] {
            auto u = updates.lock();
            // Once Updates is gone the item gets an empty offer.
            return u ? u->offer : UpdateOffer{};
        };
        hooks.canCheck = [self] {
            auto d = self.lock();
            return d && d->updater()->canCheckForUpdates();
        };
        hooks.check = [self] {
            if (auto d = self.lock(); d && d->actions_) d->actions_->activate("check-for-updates");
        };
        hooks.seen = [updates] {
            if (auto u = updates.lock()) u->seen();
        };
        statusBar_ = StatusBarController::make(live_, modelNames(), std::move(hooks));
        // Registered only in the creating branch, so repeated calls add no second observer. The
        // entry holds the item weakly and does nothing after it has gone.
        updates_->observers.push_back([bar = std::weak_ptr<StatusBarController>(statusBar_)] {
            if (auto b = bar.lock()) b->updatesChanged();
        });
    }
    return statusBar_;
}

void AppDelegate::wireStatusBar() {
    auto self = shared_from_this();
    auto& bar = *statusBar();
    bar.openWindow = weakly(self, [](AppDelegate& d) { d.actions_->activate("show-window"); });
    bar.quit = weakly(self, [](AppDelegate& d) { d.actions_->activate("quit"); });
    bar.activate = weakly(self, [](AppDelegate& d, const char* action) {
        if (d.actions_) d.actions_->activate(action);
    });
}

}  // namespace nimbal

// The status item as the launch sequence creates and wires it.
#include "GLibBase/MainThread.h"
#include "ModelNames/ModelNames.h"
#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/Bundle/AppRoot.h"
#include "StudioShell/Menus/ShellActions.h"
#include "StudioShell/StatusItem/TrayItem.h"
#include "StudioShell/Updates/UpdateController.h"
#include "StudioShell/Updates/Updates.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

// Made when first asked for; the reference is to the member itself, so callers share the instance.
// The script path is settled at that moment, and stays empty when appRoot() finds nothing.
const std::shared_ptr<ModelNames>& AppDelegate::modelNames() {
    if (!modelNames_) {
        std::optional<std::filesystem::path> script;
        if (auto root = appRoot()) script = *root / "public/model-name.js";
        modelNames_ = std::make_shared<ModelNames>(script);
    }
    return modelNames_;
}

// Later calls skip the whole block, so the hooks and the observer are set up once per item.
// updates_ has to exist before the first call.
const std::shared_ptr<TrayItem>& AppDelegate::trayItem() {
    assertMainThread();
    if (!trayItem_) {
        // Weak copies, because the item is held by trayItem_ and strong ones in its hooks could
        // form an ownership cycle with the delegate.
        const std::weak_ptr<Updates> updates = updates_;
        const std::weak_ptr<AppDelegate> self = weak_from_this();
        TrayItem::UpdateHooks hooks;
        hooks.offer = [updates] {
            auto u = updates.lock();
            return u ? u->offer : UpdateOffer{};
        };
        hooks.canCheck = [self] {
            auto d = self.lock();
            // Answers false once the delegate is gone, before updater() is reached.
            return d && d->updater()->canCheckForUpdates();
        };
        hooks.check = [self] {
            if (auto d = self.lock(); d && d->actions_) d->actions_->activate("check-for-updates");
        };
        hooks.seen = [updates] {
            if (auto u = updates.lock()) u->seen();
        };
        trayItem_ = TrayItem::make(live_, modelNames(), std::move(hooks));
        // Weak again, so the observer list doesn't keep the item alive.
        updates_->observers.push_back([bar = std::weak_ptr<TrayItem>(trayItem_)] {
            if (auto b = bar.lock()) b->updatesChanged();
        });
    }
    return trayItem_;
}

void AppDelegate::wireTrayItem() {
    auto self = shared_from_this();
    // Creates the item if nothing has asked for it yet; trayItem_ keeps the reference valid.
    auto& bar = *trayItem();
    bar.openWindow = weakly(self, [](AppDelegate& d) { d.actions_->activate("show-window"); });
    bar.quit = weakly(self, [](AppDelegate& d) { d.actions_->activate("quit"); });
    bar.activate = weakly(self, [](AppDelegate& d, const char* action) {
        if (d.actions_) d.actions_->activate(action);
    });
}

}  // namespace nimbal

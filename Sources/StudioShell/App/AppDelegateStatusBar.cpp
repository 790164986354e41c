// The status item as the launch sequence creates and wires it.
#include "ModelNames/ModelNames.h"
#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/Bundle/AppRoot.h"
#include "StudioShell/StatusItem/StatusBarController.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

const std::shared_ptr<StatusBarController>& AppDelegate::statusBar() {
    if (!statusBar_) {
        std::optional<std::filesystem::path> script;
        if (auto root = appRoot()) script = *root / "public/model-name.js";
        // No updater yet: the status item shows the empty offer and no check can start.
        statusBar_ = StatusBarController::make(live_, std::make_unique<ModelNames>(script),
                                               StatusBarController::UpdateHooks{});
    }
    return statusBar_;
}

void AppDelegate::wireStatusBar() {
    auto self = shared_from_this();
    auto& bar = *statusBar();
    bar.openWindow = weakly(self, [](AppDelegate& d) { d.showWindow(); });
    bar.runPage =
        weakly(self, [](AppDelegate& d, const std::string& id) { d.runPage(id, std::nullopt); });
    bar.readGpuMode = [w = std::weak_ptr<AppDelegate>(self)](
                          std::function<void(std::optional<std::string>)> reply) {
        if (auto d = w.lock())
            d->readGpuMode(std::move(reply));
        else
            reply(std::nullopt);
    };
    bar.quit = weakly(self, [](AppDelegate& d) { d.terminate(); });
}

}  // namespace nimbal

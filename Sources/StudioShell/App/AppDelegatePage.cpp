// Confinement of the page, and what the page session reports.
#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/App/PageSession.h"
#include "StudioShell/Menus/MainMenu.h"
#include "StudioShell/Page/PageConfinement.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

void AppDelegate::compileRules(std::function<void()> then) {
    auto self = shared_from_this();
    confinement_->compileRules(
        std::move(then), weakly(self, [](AppDelegate& d, const std::string& message,
                                         const std::string& detail) { d.fatal(message, detail); }));
}

void AppDelegate::narrowRules(std::int64_t port, std::function<void()> then) {
    // The page never runs under a list that is not its port's: a failure ends the start.
    confinement_->narrowRules(
        port, std::move(then),
        weakly(shared_from_this(),
               [](AppDelegate& d, const std::string& message, const std::string& detail) {
                   d.backend_->stop([] {});
                   d.fatal(message, detail);
               }));
}

void AppDelegate::wirePage() {
    auto self = shared_from_this();
    page_->commandsChanged =
        weakly(self, [](AppDelegate& d, std::optional<std::set<std::string>> commands) {
            if (d.mainMenu_) d.mainMenu_->pageCommands(std::move(commands));
        });
    page_->refused = weakly(self, [](AppDelegate& d, const std::string& id) {
        if (d.mainMenu_) d.mainMenu_->pageRefused(id);
    });
    page_->quit = weakly(self, [](AppDelegate& d) { d.terminate(); });
}

}  // namespace nimbal

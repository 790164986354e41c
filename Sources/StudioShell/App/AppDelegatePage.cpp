// Confinement of the page, and what the page session reports.
#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/App/PageSession.h"
#include "StudioShell/Menus/MainMenu.h"
#include "StudioShell/Menus/ShellActions.h"
#include "StudioShell/Page/Bridge.h"
#include "StudioShell/Page/PageConfinement.h"
#include "StudioShell/StatusItem/TrayItem.h"
#include "StudioShell/Updates/UpdateController.h"
#include "StudioShell/platform/MainQueue.h"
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
    // What only talks to the page talks to the page session, not through the delegate.
    auto& menu = *mainMenu();
    menu.runPage =
        weakly(page_, [](PageSession& p, const std::string& id,
                         const std::optional<std::string>& prefer) { p.runPage(id, prefer); });
    menu.askPage = weakly(page_, [](PageSession& p) { p.askPageForCommands(); });
    // The handshake's page again; the port the menu read is the same one.
    actions_->reload = weakly(page_, [](PageSession& p, std::int64_t) { p.reload(); });
    auto& bar = *trayItem();
    bar.runPage =
        weakly(page_, [](PageSession& p, const std::string& id) { p.runPage(id, std::nullopt); });
    bar.readGpuMode = [w = std::weak_ptr<PageSession>(page_)](
                          std::function<void(std::optional<std::string>)> reply) {
        if (auto p = w.lock())
            p->readGpuMode(std::move(reply));
        else
            reply(std::nullopt);
    };
    bridge_->welcomeDone = weakly(page_, [](PageSession& p) { p.welcomeDone(); });

    page_->commandsChanged =
        weakly(mainMenu(), [](MainMenu& m, std::optional<std::set<std::string>> commands) {
            m.pageCommands(std::move(commands));
        });
    page_->refused =
        weakly(mainMenu(), [](MainMenu& m, const std::string& id) { m.pageRefused(id); });
    page_->quit = weakly(shared_from_this(), [](AppDelegate& d) { d.terminate(); });
    page_->pageLoaded = weakly(shared_from_this(), [](AppDelegate& d) {
        d.updater()->pageLoaded();
        // After the page's load, which it would hold back; a later load finds it installed.
        MainQueue::post(
            weakly(d.shared_from_this(), [](AppDelegate& d2) { d2.installStatusItemWhenKept(); }));
    });
}

}  // namespace nimbal

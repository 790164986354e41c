// Confinement of the page and the page scripts the shell runs.
#include "GLibBase/MainThread.h"
#include "ShellPolicy/PageScripts.h"
#include "ShellPolicy/PlatformTexts.h"
#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/Menus/MainMenu.h"
#include "StudioShell/Page/PageConfinement.h"
#include "StudioShell/Window/StudioWebView.h"
#include "StudioShell/platform/Desktop.h"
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

bool AppDelegate::isAppURL(const std::string& uri) const {
    assertMainThread();
    return confinement_ && confinement_->isAppURL(uri);
}

void AppDelegate::runPage(const std::string& id, const std::optional<std::string>& prefer) {
    assertMainThread();
    showWindow();
    if (!pageLoaded_) {
        DesktopServices::beep();
        return;
    }
    std::vector<std::string> ids;
    if (prefer) ids.push_back(*prefer);
    ids.push_back(id);
    auto script = PageScripts::run(ids);
    auto view = webView();
    if (!script || !view) return;
    view->evaluate(*script,
                   weakly(shared_from_this(), [id](AppDelegate& d, StudioWebView::EvalResult r) {
                       if (r && r.value() == nlohmann::json(true)) return;
                       d.pageRefused(id);
                       DesktopServices::beep();
                   }));
}

void AppDelegate::askPageForCommands() {
    assertMainThread();
    auto view = webView();
    if (!pageLoaded_ || !view) {
        pageCommands(std::nullopt);
        return;
    }
    view->evaluate(std::string(PageScripts::commandListScript),
                   weakly(shared_from_this(), [](AppDelegate& d, StudioWebView::EvalResult r) {
                       std::optional<std::set<std::string>> commands;
                       if (r && r.value().is_array()) {
                           commands.emplace();
                           for (const auto& v : r.value()) {
                               if (!v.is_string()) {
                                   commands.reset();
                                   break;
                               }
                               commands->insert(v.get<std::string>());
                           }
                       }
                       d.pageCommands(std::move(commands));
                   }));
}

void AppDelegate::readGpuMode(std::function<void(std::optional<std::string>)> reply) {
    assertMainThread();
    auto view = webView();
    if (!pageLoaded_ || !view) {
        reply(std::nullopt);
        return;
    }
    view->evaluate(std::string(PageScripts::gpuModeScript),
                   [reply = std::move(reply)](StudioWebView::EvalResult r) {
                       if (r && r.value().is_string())
                           reply(r.value().get<std::string>());
                       else
                           reply(std::nullopt);
                   });
}

void AppDelegate::pageCommands(std::optional<std::set<std::string>> commands) {
    if (mainMenu_) mainMenu_->pageCommands(std::move(commands));
}

void AppDelegate::pageRefused(const std::string& id) {
    if (mainMenu_) mainMenu_->pageRefused(id);
}

}  // namespace nimbal

// The window and its web view, as the launch sequence makes and drives them.
#include "ShellPolicy/PageScripts.h"
#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Menus/MainMenu.h"
#include "StudioShell/Menus/SystemActions.h"
#include "StudioShell/Page/Bridge.h"
#include "StudioShell/Page/PageConfinement.h"
#include "StudioShell/StatusItem/StatusBarController.h"
#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/Window/StudioWebView.h"
#include "StudioShell/Window/WindowVisibility.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

void AppDelegate::makeWindow() {
    auto self = shared_from_this();
    window_ = MainWindow::make(
        app_, defaults_, StudioWebView::defaultOptions(defaults_->boolean("NimbalInspectable")));
    // The page script must be in place before the first load.
    bridge_->install(window_->webView());
    bridge_->window = window_;
    // The bridge and the navigation policy both ask for the backend's current port.
    auto backendPort = weaklyOr(self, std::optional<std::int64_t>(),
                                [](AppDelegate& d) { return d.backend_->port(); });
    bridge_->appPort = backendPort;
    window_->setOnLoadEnded(weakly(self, [](AppDelegate& d, const StudioWebView::LoadEnd& end) {
        if (!end.failed && !end.superseded) d.pageFinished(end.uri);
    }));
    window_->setOnHidden(weakly(self, [](AppDelegate& d) { d.windowClosed(); }));
    visibility_ = std::make_unique<WindowVisibility>(
        window_->window(), weakly(self, [](AppDelegate& d, bool visible) {
            d.statusBar()->windowVisibilityChanged(visible);
        }));
    window_->webView()->setOnWebProcessTerminated(
        weakly(self, [](AppDelegate& d) { d.webContentTerminated(); }));
    signals_.emplace_back(
        window_->window(),
        g_signal_connect_swapped(window_->window(), "notify::is-active",
                                 G_CALLBACK(+[](AppDelegate* d) {
                                     if (d->window_ && !gtk_window_is_active(d->window_->window()))
                                         d->resignedActive();
                                 }),
                                 this));
    confinement_ = PageConfinement::make(window_->webView(), backendPort);
    systemActions_ = std::make_unique<SystemActions>(
        window_->webView(), window_->window(), weakly(self, [](AppDelegate& d) { d.terminate(); }));
    window_->setMenuBar(mainMenu()->menuBar());
    mainMenu()->attach(window_->window());
    if (options_.launchRulesForTesting)
        confinement_->useLaunchRulesForTesting(*options_.launchRulesForTesting);
    if (options_.narrowedRulesForTesting)
        confinement_->useNarrowedRulesForTesting(options_.narrowedRulesForTesting);
    apply(theme_);
}

void AppDelegate::apply(Theme::Mode mode) {
    theme_ = mode;
    if (window_) window_->apply(mode);
}

void AppDelegate::showWindow() {
    if (window_) window_->showWindow();
}

void AppDelegate::showPlaceholder(const std::string& message, bool delayed) {
    if (auto view = webView())
        view->loadHTML(PageScripts::placeholder(message, theme_, delayed, Product::name()));
}

}  // namespace nimbal

// The window and its web view, as the launch sequence makes and drives them.
#include "GLibBase/MainThread.h"
#include "ModelNames/ModelNames.h"
#include "ShellPolicy/WindowTitle.h"
#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/App/PageSession.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Menus/MainMenu.h"
#include "StudioShell/Page/Bridge.h"
#include "StudioShell/Page/PageConfinement.h"
#include "StudioShell/StatusItem/TrayItem.h"
#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/Window/StudioWebView.h"
#include "StudioShell/Window/WindowVisibility.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

// Needs app_, defaults_, bridge_ and live_ in place. window_ is assigned first because the steps
// after it, showTitle() included, read it.
void AppDelegate::makeWindow() {
    auto self = shared_from_this();
    window_ = MainWindow::make(app_, defaults_);
    bridge_->window = window_;
    window_->setOnHidden(weakly(self, [](AppDelegate& d) { d.windowClosed(); }));
    visibility_ = std::make_unique<WindowVisibility>(
        window_->window(), weakly(self, [](AppDelegate& d, bool visible) {
            // Goes through the accessor, so the first visibility report creates the tray item if
            // there is none.
            d.trayItem()->windowVisibilityChanged(visible);
        }));
    signals_.emplace_back(
        window_->window(),
        g_signal_connect_swapped(window_->window(), "notify::is-active",
                                 G_CALLBACK(+[](AppDelegate* d) {
                                     // The property notifies on gaining and on losing focus; the
                                     // test lets only the loss through. The handler gets a raw
                                     // delegate pointer, so the connection kept in signals_ must
                                     // not outlive the delegate.
                                     if (d->window_ && !gtk_window_is_active(d->window_->window()))
                                         d->resignedActive();
                                 }),
                                 this));
    window_->setMenuBar(mainMenu()->menuBar());
    mainMenu()->attach(window_->window());
    // The window's first theme: the remembered one, else the desktop's.
    theme_ = window_->theme();
    live_->observe(weakly(self, [](AppDelegate& d) { d.showTitle(); }));
    // Sets the title from the state as it stands; the observer above serves later changes.
    showTitle();
}

void AppDelegate::showTitle() {
    if (!window_) return;
    window_->setTitle(
        WindowTitle::text(Product::name(), live_->engine(),
                          [&](const std::string& name, const std::optional<std::string>& quant) {
                              // Captured by reference, so this callback is good only during the
                              // text() call.
                              return modelNames()->shortName(name, quant);
                          }));
}

// Both paths share one holder. If a draw comes at 50 ms, its posted run takes the work and the
// timer at 200 ms finds the holder empty; with no draw by then, the timer takes it. The window
// must already exist.
void AppDelegate::afterFirstFrame(std::function<void(AppDelegate&)> then) {
    // Once the window has painted, or after a short wait for a window manager that maps it
    // late: whichever comes first, once.
    auto once = std::make_shared<std::function<void()>>(
        weakly(shared_from_this(), [then = std::move(then)](AppDelegate& d) {
            // Replaced here, in queued work, rather than inside the draw handler, whose boxed
            // closure is deleted with the connection.
            d.firstFrame_ = SignalConnection();
            then(d);
        }));
    auto run = [once] {
        // Emptied before the call, so several draws queued ahead of this, or a nested run, find
        // nothing left to do.
        if (auto work = std::exchange(*once, nullptr)) work();
    };
    using Boxed = std::function<void()>;
    // The signal carries only a plain pointer, so a copy of run is boxed on the heap; GLib calls
    // the deleter when the handler is disconnected. Returning FALSE lets drawing continue.
    gulong id = g_signal_connect_data(
        window_->window(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
            // Later, so the frame being drawn reaches the screen first.
            MainQueue::post(*static_cast<Boxed*>(data));
            return FALSE;
        }),
        new Boxed(run), +[](gpointer data, GClosure*) { delete static_cast<Boxed*>(data); },
        G_CONNECT_AFTER);
    firstFrame_ = SignalConnection(window_->window(), id);
    MainQueue::postAfter(0.2, run);
}

// Call after makeWindow, with bridge_, page_ and backend_ set. On false the failure has already
// been reported through fatal(), and neither the bridge nor the confinement has been set up.
bool AppDelegate::makeWebView() {
    auto self = shared_from_this();
    window_->attachWebView(StudioWebView::defaultOptions(defaults_->boolean("NimbalInspectable")));
    if (!window_->webView()) {
        fatal(Product::name() + " could not start.",
              "Its web engine could not be loaded. Install " + Product::name() + " again.");
        return false;
    }
    // The page script must be in place before the first load.
    bridge_->install(window_->webView());
    // The bridge and the navigation policy both ask for the backend's current port.
    auto backendPort = weaklyOr(self, std::optional<std::int64_t>(),
                                [](AppDelegate& d) { return d.backend_->port(); });
    // Handed over as a function, not a number, because the port is absent until the backend has
    // reported one.
    bridge_->appPort = backendPort;
    // Made before page_->attach, which takes it along with the window.
    confinement_ = PageConfinement::make(window_->webView(), backendPort);
    page_->attach(window_, confinement_);
    if (options_.launchRulesForTesting)
        confinement_->useLaunchRulesForTesting(*options_.launchRulesForTesting);
    if (options_.narrowedRulesForTesting)
        confinement_->useNarrowedRulesForTesting(options_.narrowedRulesForTesting);
    return true;
}

// Before there is a window the mode is only stored, and makeWindow then overwrites it with the
// window's own theme.
void AppDelegate::apply(Theme::Mode mode) {
    assertMainThread();
    theme_ = mode;
    if (window_) window_->apply(mode);
}

void AppDelegate::showWindow() {
    assertMainThread();
    if (window_) window_->showWindow();
}

}  // namespace nimbal

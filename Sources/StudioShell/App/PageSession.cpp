/*
 * Carries the application page through its life in the web view: load, boot, commands, crash. A
 * handshake leads to a load; when that load finishes, the page is asked for its commands and given
 * the boot script, whose answer asks for the commands again and may open the welcome sheet. One
 * flag, loaded_, tells whether the page can take scripts: it drops when a load begins, the page
 * ends or its process dies, and rises when an application address finishes. Until attach has
 * supplied the window and the confinement, a load is only remembered, not carried out.
 */
#include "StudioShell/App/PageSession.h"

#include <cstdio>

#include "ShellPolicy/PagePolicy.h"
#include "ShellPolicy/PageScripts.h"
#include "ShellPolicy/WindowMetrics.h"
#include "StudioShell/App/Timing.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Page/PageConfinement.h"
#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/Window/StudioWebView.h"
#include "StudioShell/platform/Alerts.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/Desktop.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/SystemLog.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

// The constructor is private, out of std::make_shared's reach, hence the plain new. Shared
// ownership is required, because the callbacks below are built from shared_from_this().
std::shared_ptr<PageSession> PageSession::make(std::shared_ptr<DefaultsStore> defaults) {
    return std::shared_ptr<PageSession>(new PageSession(std::move(defaults)));
}

PageSession::PageSession(std::shared_ptr<DefaultsStore> defaults)
    : defaults_(std::move(defaults)) {}

PageSession::~PageSession() = default;

void PageSession::attach(std::shared_ptr<MainWindow> window,
                         std::shared_ptr<PageConfinement> confinement) {
    window_ = std::move(window);
    confinement_ = std::move(confinement);
    auto self = shared_from_this();
    window_->setOnLoadEnded(weakly(self, [](PageSession& p, const StudioWebView::LoadEnd& end) {
        // A failed or superseded load must not raise loaded_, or scripts would be sent to a page
        // that is not there.
        if (!end.failed && !end.superseded) p.pageFinished(end.uri);
    }));
    window_->webView()->setOnWebProcessTerminated(
        weakly(self, [](PageSession& p) { p.webContentTerminated(); }));
}

void PageSession::showPlaceholder(const std::string& message, bool delayed) {
    if (!window_ || !window_->webView()) return;
    window_->webView()->loadHTML(
        PageScripts::placeholder(message, window_->theme(), delayed, Product::name()));
}

void PageSession::load(const Handshake& handshake) {
    handshake_ = handshake;
    reload();
}

void PageSession::reload() {
    auto view = window_ ? window_->webView() : nullptr;
    // A call that comes too early is dropped, not queued. load() has already kept the handshake,
    // though, so a later reload() can still use it.
    if (!handshake_ || !view) return;
    const std::int64_t port = handshake_->port;
    // Only under the rules narrowed to this very port (a reload or a web process crash after
    // a failed narrowing must not bring the page back under a wider list).
    if (!confinement_ || confinement_->narrowedPort() != port) return;
    // The flag and the command list go before the new load begins, so a command chosen meanwhile
    // gets a beep instead of reaching the outgoing page.
    loaded_ = false;
    pageCommands(std::nullopt);
    lastAppLoad_ = std::chrono::steady_clock::now();
    ++appLoads_;
    view->load(PagePolicy::loopbackAddress(port, "/", handshake_->session), 60);
}

void PageSession::end(const std::string& message) {
    // With the handshake gone, reload() and webContentTerminated() both return early. That also
    // disarms a delayed reload still on its timer: its load count would match, but reload() finds
    // nothing to load.
    handshake_.reset();
    loaded_ = false;
    pageCommands(std::nullopt);
    showPlaceholder(message, false);
}

void PageSession::pageFinished(const std::string& uri) {
    // Placeholder pages, loaded as HTML strings, end here.
    if (PagePolicy::schemeOf(uri) != "http") return;
    if (!confinement_ || !confinement_->isAppURL(uri)) return;
    loaded_ = true;
    if (Timing::enabled()) Timing::mark("navigation-finished");
    if (pageLoaded) pageLoaded();
    // Asked now for what the page already offers, and again once the boot script has answered, as
    // the list may have changed by then.
    askPageForCommands();
    auto view = window_->webView();
    if (!view) return;
    view->callAsyncFunction(
        std::string(PageScripts::bootScriptBody),
        weakly(shared_from_this(), [](PageSession& p, StudioWebView::EvalResult) {
            // Whatever the boot promise did, the page is as ready as it gets.
            p.askPageForCommands();
            p.showWelcomeIfDue();
        }));
}

// A saved window frame stands for earlier use of the application. The pending key is written
// before the sheet is seen and removed only by welcomeDone(), so a run that ends in between leaves
// it for the next launch's decision.
void PageSession::decideWelcome() {
    const bool usedBefore = defaults_->object(WindowMetrics::frameDefaultsKey()).has_value();
    const auto shown = defaults_->integer(FirstLaunch::Key::shownVersion).value_or(0);
    const bool pending = defaults_->boolean(FirstLaunch::Key::pending).value_or(false);
    welcome_ = FirstLaunch::decide(shown, pending, usedBefore);
    switch (welcome_) {
        case FirstLaunch::Decision::show:
            defaults_->set(nlohmann::json(true), FirstLaunch::Key::pending);
            break;
        case FirstLaunch::Decision::markSeen:
            defaults_->set(nlohmann::json(FirstLaunch::version), FirstLaunch::Key::shownVersion);
            break;
        case FirstLaunch::Decision::nothing:
            break;
    }
}

// Clearing welcome_ matters within this run too: while it stays at show, each finished load of the
// page asks for the sheet again.
void PageSession::welcomeDone() {
    defaults_->set(nlohmann::json(FirstLaunch::version), FirstLaunch::Key::shownVersion);
    defaults_->removeObject(FirstLaunch::Key::pending);
    welcome_ = FirstLaunch::Decision::nothing;
}

void PageSession::showWelcomeIfDue() {
    if (welcome_ != FirstLaunch::Decision::show || !loaded_) return;
    auto script = PageScripts::run({"welcome"});
    auto view = window_ ? window_->webView() : nullptr;
    if (!script || !view) return;
    view->evaluate(*script, [](StudioWebView::EvalResult result) {
        // Only a JSON true means the sheet opened. An error or another value changes nothing, so
        // the stored pending key stays set.
        if (result && result.value() == nlohmann::json(true)) return;
        SystemLog::write("the page has no welcome sheet; asking again next launch");
    });
}

void PageSession::webContentTerminated() {
    // Without a handshake the process that ended held no application page, so there is nothing to
    // reload and the crash is not counted.
    if (!handshake_) return;
    // The page is gone with its process.
    loaded_ = false;
    pageCommands(std::nullopt);
    // A handshake can be present before any load has begun, when reload() turned it down over the
    // port. There is no start time to measure from then, so soonAfterLoad is used as the elapsed
    // time.
    const double sinceLoad =
        appLoads_
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - lastAppLoad_).count()
            : PageCrashes::soonAfterLoad;
    const auto step = pageCrashes_.crashed(sinceLoad);
    if (step.warn) {
        pageKeepsCrashing(step.inARow);
        return;
    }
    // No delay means the page comes back within this very call; otherwise a timer does it below.
    if (step.delay == 0) {
        reload();
        return;
    }
    char delay[32];
    // %g keeps the log short: 2.0 prints as 2 and 0.5 as 0.5, where std::to_string would add six
    // decimals.
    std::snprintf(delay, sizeof delay, "%g", step.delay);
    SystemLog::write("the page's web content process ended " + std::to_string(step.inARow) +
                     " times in a row; reloading in " + delay + " s");
    // The timer cannot be called off, so it carries the load count of its own crash. If load 3
    // crashed and the menu reloads the page meanwhile, the count is 4 when the timer fires, and it
    // does nothing.
    MainQueue::postAfter(step.delay,
                         weakly(shared_from_this(), [loads = appLoads_](PageSession& p) {
                             // Reloaded meanwhile (the menu, a restart): nothing left to do.
                             if (p.appLoads_ != loads) return;
                             p.reload();
                         }));
}

void PageSession::pageKeepsCrashing(int inARow) {
    SystemLog::write("the page's web content process ended " + std::to_string(inARow) +
                     " times in a row; asking before reloading again");
    Alerts::Alert alert;
    alert.style = Alerts::Style::warning;
    alert.message = "The " + Product::name() + " page keeps stopping.";
    alert.informative = "Its web content ended " + std::to_string(inARow) +
                        " times in a row, each time soon after it was loaded. Reload it to try "
                        "again, or quit.";
    alert.buttons = {"Reload", "Quit"};
    if (!window_->isVisible()) showWindow();
    Alerts::show(window_->window(), alert,
                 weakly(shared_from_this(), [](PageSession& p, int button) {
                     // Index 0 is Reload, the first of the buttons above; any other index quits.
                     if (button != 0) {
                         if (p.quit) p.quit();
                         return;
                     }
                     // The row is cleared before the reload, so the user's choice gives the page a
                     // fresh count and not an immediate second question.
                     p.pageCrashes_.reset();
                     p.reload();
                 }));
}

// The window comes up even when the page is not ready, so the beep does not come from a hidden
// application. `prefer` goes ahead of `id` in the list given to the script, but a refusal is
// reported under `id`.
void PageSession::runPage(const std::string& id, const std::optional<std::string>& prefer) {
    showWindow();
    if (!loaded_) {
        DesktopServices::beep();
        return;
    }
    std::vector<std::string> ids;
    if (prefer) ids.push_back(*prefer);
    ids.push_back(id);
    auto script = PageScripts::run(ids);
    auto view = window_ ? window_->webView() : nullptr;
    if (!script || !view) return;
    view->evaluate(*script,
                   weakly(shared_from_this(), [id](PageSession& p, StudioWebView::EvalResult r) {
                       if (r && r.value() == nlohmann::json(true)) return;
                       if (p.refused) p.refused(id);
                       DesktopServices::beep();
                   }));
}

void PageSession::askPageForCommands() {
    auto view = window_ ? window_->webView() : nullptr;
    if (!loaded_ || !view) {
        pageCommands(std::nullopt);
        return;
    }
    view->evaluate(std::string(PageScripts::commandListScript),
                   weakly(shared_from_this(), [](PageSession& p, StudioWebView::EvalResult r) {
                       // Absent and empty differ: an empty array gives an empty set, while a
                       // failed script, a non-array or one wrong entry gives no list. So ["a","b"]
                       // yields two commands, and ["a",3] yields none at all, not just "a".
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
                       p.pageCommands(std::move(commands));
                   }));
}

// `reply` must be callable. It runs before this method returns when the page is not loaded, and
// otherwise when the script answers; a failure or a non-string value arrives as absent.
void PageSession::readGpuMode(std::function<void(std::optional<std::string>)> reply) {
    auto view = window_ ? window_->webView() : nullptr;
    if (!loaded_ || !view) {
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

void PageSession::pageCommands(std::optional<std::set<std::string>> commands) {
    if (commandsChanged) commandsChanged(std::move(commands));
}

void PageSession::showWindow() {
    if (window_) window_->showWindow();
}

}  // namespace nimbal

// Launch, lifecycle and the backend's outcomes. The window and the confinement are in
// AppDelegateWindow.cpp and AppDelegatePage.cpp; the page's own life is PageSession's.
#include "StudioShell/App/AppDelegate.h"

#include <glib-unix.h>

#include <csignal>

#include "BundleMigration/BundleMigration.h"
#include "GLibBase/MainThread.h"
#include "ShellPolicy/ShellRules.h"
#include "StudioShell/App/BackgroundNotice.h"
#include "StudioShell/App/MigrationDefaults.h"
#include "StudioShell/App/PageSession.h"
#include "StudioShell/App/Timing.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Bundle/StandardDefaults.h"
#include "StudioShell/Menus/MainMenu.h"
#include "StudioShell/Menus/ShellActions.h"
#include "StudioShell/Page/Bridge.h"
#include "StudioShell/Page/PageConfinement.h"
#include "StudioShell/Preferences/Preferences.h"
#include "StudioShell/StatusItem/StatusNotifierItem.h"
#include "StudioShell/StatusItem/TrayItem.h"
#include "StudioShell/Updates/UpdateController.h"
#include "StudioShell/Updates/Updates.h"
#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/Window/StudioWebView.h"
#include "StudioShell/Window/WebEngine.h"
#include "StudioShell/Window/WindowVisibility.h"
#include "StudioShell/platform/Alerts.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/SystemLog.h"
#include "StudioShell/platform/Weak.h"
#include "StudioShell/platform/XdgFolders.h"

namespace nimbal {

// The wiring methods call shared_from_this, which works only once a shared_ptr owns the delegate.
// That is why the constructor wires nothing and the launch does it later.
std::shared_ptr<AppDelegate> AppDelegate::make(Options options) {
    assertMainThread();
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(options)));
}

// Members are initialised in the order they are declared, so defaults_ must stay declared before
// page_ and theme_, which read it, and options_ before the members built from it.
AppDelegate::AppDelegate(Options options)
    : options_(std::move(options)),
      backend_(std::make_shared<Backend>(options_.backend)),
      bridge_(Bridge::make()),
      live_(std::make_shared<LiveState>()),
      defaults_(options_.defaults ? options_.defaults : standardDefaults()),
      page_(PageSession::make(defaults_)),
      updates_(std::make_shared<Updates>()),
      theme_(Theme::savedFrom(defaults_->string(std::string(Theme::savedDefaultsKey)))) {}

const std::shared_ptr<MainMenu>& AppDelegate::mainMenu() {
    assertMainThread();
    if (!mainMenu_) mainMenu_ = MainMenu::make(live_);
    return mainMenu_;
}

// Puts the actions in the GtkApplication when run() has made one. Otherwise the delegate keeps a
// group of its own, so the rest of the wiring works the same without an application.
void AppDelegate::makeActions() {
    auto self = shared_from_this();
    GActionMap* map = app_ ? G_ACTION_MAP(app_) : nullptr;
    if (!map) {
        ownActions_ = GObjectPtr<GSimpleActionGroup>::adopt(g_simple_action_group_new());
        map = G_ACTION_MAP(ownActions_.get());
    }
    actions_ = ShellActions::make(live_, updates_, map);
    // The delegate owns actions_, so a handler holding a strong pointer back would keep both alive
    // for good. The weak wrappers here and in the other wiring methods avoid that cycle; weaklyOr
    // also names the answer to give once the delegate is gone.
    actions_->showMainWindow = weakly(self, [](AppDelegate& d) { d.showWindow(); });
    actions_->checkForUpdates =
        weakly(self, [](AppDelegate& d) { d.updater()->checkForUpdates(); });
    actions_->canCheckForUpdates =
        weaklyOr(self, false, [](AppDelegate& d) { return d.updater()->canCheckForUpdates(); });
    actions_->quit = weakly(self, [](AppDelegate& d) { d.terminate(); });
    actions_->window = weaklyOr(self, static_cast<GtkWindow*>(nullptr), [](AppDelegate& d) {
        return d.window_ ? d.window_->window() : nullptr;
    });
}

GActionGroup* AppDelegate::actions() const {
    return actions_ ? actions_->group() : nullptr;
}

// Needs makeActions() to have run, since it takes the group from actions_ without a null check.
void AppDelegate::wireMainMenu() {
    auto self = shared_from_this();
    auto& menu = *mainMenu();
    // The updater does not announce its phase: the menu asks for the state as it shows.
    menu.refreshActions = weakly(self, [](AppDelegate& d) { d.actions_->sync(); });
    menu.insertActionGroup("app", actions_->group());
}

void AppDelegate::wireBridge() {
    auto self = shared_from_this();
    bridge_->apiStatusChanged = weakly(self, [](AppDelegate& d, const ServerText::Status& status) {
        d.live_->serverChanged(status);
    });
    bridge_->themeChanged = weakly(self, [](AppDelegate& d, Theme::Mode mode) { d.apply(mode); });
    // Holds nothing of the delegate: the trace is process-wide.
    bridge_->timing = [](const std::string& name, double ms) {
        if (Timing::enabled()) Timing::mark("page " + name, std::nullopt, ms);
    };
    bridge_->prefs = weaklyOr(self, nlohmann::json::object(),
                              [](AppDelegate& d) { return d.preferences_->snapshot(); });
    // False once the delegate is gone, when the page is answered "Not available.".
    auto change =
        weaklyOr(self, false,
                 [](AppDelegate& d, const std::string& name,
                    const std::optional<nlohmann::json>& value, Bridge::PrefAnswer& answer) {
                     d.preferences_->set(name, value, std::move(answer));
                     return true;
                 });
    // The answer is passed on as an lvalue and moved from only on the path that returns true. When
    // change returns false it is therefore still whole, and the page gets its reply from here.
    bridge_->setPref = [change](const std::string& name, const std::optional<nlohmann::json>& value,
                                Bridge::PrefAnswer answer) mutable {
        if (!change(name, value, answer)) answer("Not available.");
    };
    bridge_->checkForUpdates = weaklyOr(self, false, [](AppDelegate& d) {
        // Asked first, so the page hears false when no check can start now.
        if (!d.updater()->canCheckForUpdates()) return false;
        d.updater()->checkForUpdates();
        return true;
    });
    bridge_->updatesAvailable =
        weaklyOr(self, false, [](AppDelegate& d) { return d.updater()->available(); });
}

const std::shared_ptr<UpdateController>& AppDelegate::updater() {
    assertMainThread();
    if (!updater_) {
        // Stored before it is started, so a call to updater() made during the start finds this
        // object and does not build a second one.
        updater_ =
            UpdateController::make(UpdateController::optionsForMainBundle(defaults_), updates_);
        updater_->startUpdater();
    }
    return updater_;
}

void AppDelegate::wireUpdates() {
    auto self = shared_from_this();
    updater()->requestQuit = weakly(self, [](AppDelegate& d) { d.terminate(); });
    updater()->inImmediateFocus = weaklyOr(self, false, [](AppDelegate& d) {
        return d.window_ && d.window_->isVisible() && gtk_window_is_active(d.window_->window());
    });
}

// Looks at updater_ directly and not through updater(), which would create and start an updater
// during the quit just to be asked.
std::optional<std::filesystem::path> AppDelegate::installUpdateOnQuit() {
    assertMainThread();
    return updater_ ? updater_->installOnQuit() : std::nullopt;
}

void AppDelegate::wirePreferences() {
    auto self = shared_from_this();
    preferences_->updater =
        weaklyOr(self, std::optional<Preferences::UpdaterSettings>(),
                 [](AppDelegate& d) -> std::optional<Preferences::UpdaterSettings> {
                     std::weak_ptr<UpdateController> weak = d.updater();
                     if (!d.updater()->available()) return std::nullopt;
                     return Preferences::UpdaterSettings{
                         [weak] {
                             auto u = weak.lock();
                             return u && u->automaticallyChecksForUpdates();
                         },
                         [weak](bool on) {
                             if (auto u = weak.lock()) u->setAutomaticallyChecksForUpdates(on);
                         },
                         [weak] {
                             auto u = weak.lock();
                             return u && u->automaticallyDownloadsUpdates();
                         },
                         [weak](bool on) {
                             if (auto u = weak.lock()) u->setAutomaticallyDownloadsUpdates(on);
                         },
                     };
                 });
    preferences_->updatesUnavailable =
        weaklyOr(self, std::optional<std::string>(),
                 [](AppDelegate& d) { return d.updater()->unavailableSentence(); });
    preferences_->trayChanged = weakly(self, [](AppDelegate& d, bool keepRunning) {
        if (keepRunning)
            d.trayItem()->install();
        else
            d.trayItem()->uninstall();
    });
    preferences_->hotkey().onPress =
        weakly(self, [](AppDelegate& d) { d.actions_->activate("show-window"); });
}

// The handlers go first, while app_ is still there to disconnect from. The reference dropped
// afterwards is the one gtk_application_new gave to run(); app_ is null when run() was not called.
AppDelegate::~AppDelegate() {
    // Every handler holds `this`: none may outlive it, whoever still holds the objects.
    signals_.clear();
    if (app_) g_object_unref(app_);
}

bool AppDelegate::pageLoaded() const {
    return page_->loaded();
}

std::shared_ptr<StudioWebView> AppDelegate::webView() const {
    assertMainThread();
    return window_ ? window_->webView() : nullptr;
}

namespace {

// Keeping the source installed lets a second signal arrive harmlessly, as terminate() ignores it
// while the backend stops. It also means the ids that run() removes after the loop still exist.
gboolean onQuitSignal(gpointer data) {
    static_cast<AppDelegate*>(data)->terminate();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int AppDelegate::run(int, char**) {
    assertMainThread();
    const auto id = Bundle::main().identifier();
    // With a valid id the application is unique on the session bus, so a second launch activates
    // the first process. Without one, GTK gets no id and each launch runs on its own.
    const bool unique = id && g_application_id_is_valid(id->c_str());
    app_ = gtk_application_new(unique ? id->c_str() : nullptr,
                               unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
    // GTK emits "query-end", connected below, only for an application registered with the session
    // manager.
    g_object_set(app_, "register-session", TRUE, nullptr);
    notice_ = std::make_unique<BackgroundNotice>(G_APPLICATION(app_));
    auto* self = this;
    // The swapped connection passes self as the first argument, which lets the handlers be plain
    // functions without captures. Each connection is kept in signals_ so that the destructor can
    // drop it.
    const auto on = [&](const char* signal, void (*handler)(AppDelegate*)) {
        signals_.emplace_back(app_,
                              g_signal_connect_swapped(app_, signal, G_CALLBACK(handler), self));
    };
    on(
        "startup", +[](AppDelegate* d) {
            // Hidden windows must not end the application by themselves.
            g_application_hold(G_APPLICATION(d->app_));
            // The window's class is the application id, so the desktop matches it with the
            // desktop entry's StartupWMClass. GTK's own start sets the class, hence here.
            gdk_set_program_class(Bundle::applicationId().c_str());
        });
    on(
        "activate", +[](AppDelegate* d) { d->activated(); });
    on(
        "query-end", +[](AppDelegate* d) { d->terminate(); });
    // GLib runs these callbacks from the main loop and not in signal context, so terminate() is
    // free to allocate and to call into the backend.
    const guint sources[] = {g_unix_signal_add(SIGTERM, onQuitSignal, self),
                             g_unix_signal_add(SIGINT, onQuitSignal, self),
                             g_unix_signal_add(SIGHUP, onQuitSignal, self)};
    // Past --quit, the shell takes no command-line arguments.
    const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    // The sources carry a raw pointer to the delegate, so they must not stay in the main context
    // after run() returns.
    for (guint s : sources) g_source_remove(s);
    return status;
}

void AppDelegate::applicationDidFinishLaunching() {
    assertMainThread();
    if (launched_) return;
    launched_ = true;
    auto self = shared_from_this();
    if (Timing::enabled()) Timing::mark("process-start", 0.0);
    updates_->controller = updater();
    wireUpdates();
    migrateFromLegacyBundleIds();
    preferences_ = std::make_shared<Preferences>(defaults_);
    page_->decideWelcome();
    if (Timing::enabled()) Timing::mark("launched");
    live_->setBackend(backend_);
    // The host's start (Node.js's) is the longest wait of the launch and needs nothing of the
    // window: it runs meanwhile, and what it reports waits for the page's rules.
    startBackend();
    makeActions();
    mainMenu()->build();
    wireMainMenu();
    wirePreferences();
    preferences_->start();
    wireTrayItem();
    wireBridge();
    wirePage();

    // The window goes on screen first; its web view, which takes longest to make (the web
    // engine's start), comes once the window has painted, and starts its process on the
    // placeholder while the rules compile. The status item, whose pictures take a while to
    // draw and write, is installed once the page has loaded.
    makeWindow();
    showWindow();
    if (Timing::enabled()) Timing::mark("window-shown");
    // The web engine's libraries load on a thread of their own while the window paints; the
    // web view waits for them. Not sooner: while they load no thread can start (the dynamic
    // loader holds its lock), and making the window starts some.
    WebEngine::preload();
    afterFirstFrame([](AppDelegate& d) {
        if (!d.makeWebView()) return;
        if (Timing::enabled()) Timing::mark("web-view-made");
        d.page_->showPlaceholder("Starting\u2026", true);
        d.compileRules(weakly(d.shared_from_this(), [](AppDelegate& d2) { d2.rulesReady(); }));
    });
}

void AppDelegate::onceRulesReady(std::function<void(AppDelegate&)> then) {
    if (!beforeRules_) {
        then(*this);
        return;
    }
    beforeRules_->push_back(std::move(then));
}

void AppDelegate::rulesReady() {
    if (!beforeRules_) return;
    auto waiting = std::move(*beforeRules_);
    beforeRules_.reset();
    for (auto& then : waiting) then(*this);
}

void AppDelegate::installStatusItemWhenKept() {
    if (preferences_ && ShellPolicy::showsTrayItem(prefs())) trayItem()->install();
}

// GApplication emits "activate" for the first launch and again when the running application is
// launched once more, so the flag tells starting from coming back.
void AppDelegate::activated() {
    if (!launched_)
        applicationDidFinishLaunching();
    else
        reopen();
}

void AppDelegate::reopen() {
    assertMainThread();
    // Visible or not, being asked again brings the window to the front, as an activation
    // does: a window behind others or minimised is raised.
    showWindow();
}

// The common way out for the menu, signals, the end of the session, an update, the alerts and the
// closing of the last window. With a running backend it returns at once, and quitNow() follows
// when the stop has finished. Further requests in between are ignored.
void AppDelegate::terminate() {
    assertMainThread();
    if (quitting_) return;
    if (!backend_->isRunning()) {
        quitNow();
        return;
    }
    // Set first, so the host's exit during the stop is not taken for a crash.
    quitting_ = true;
    backend_->stop(weakly(shared_from_this(), [](AppDelegate& d) { d.quitNow(); }));
}

// Ends the main loop, so that g_application_run() returns in run(). A test hook, when set, takes
// the place of that, and without an application there is no loop to end.
void AppDelegate::quitNow() {
    if (options_.quitForTesting) {
        options_.quitForTesting();
        return;
    }
    if (app_) g_application_quit(G_APPLICATION(app_));
}

void AppDelegate::startBackend() {
    auto self = shared_from_this();
    // The window, the web view and the launch rules are there before any of this is heard.
    backend_->onUnexpectedExit =
        weakly(self, [](AppDelegate& d, std::int32_t status, std::string tail) {
            d.onceRulesReady([status, tail](AppDelegate& d2) { d2.backendDied(status, tail); });
        });
    backend_->onGenerating = weakly(
        self, [](AppDelegate& d, bool generating) { d.live_->generatingChanged(generating); });
    backend_->start(weakly(self, [](AppDelegate& d, Backend::StartResult result) {
        if (result && Timing::enabled()) Timing::mark("backend-ready");
        d.onceRulesReady(
            [result = std::move(result)](AppDelegate& d2) { d2.backendStarted(result); });
    }));
}

void AppDelegate::backendStarted(const Backend::StartResult& result) {
    if (!result) {
        fatal(Product::name() + " could not start.", result.error().description());
        return;
    }
    const Handshake& h = result.value();
    live_->serverChanged(h.api);
    // The port is known now: what needs it is enabled.
    actions_->sync();
    live_->refreshServer();
    live_->refreshEngine(nullptr);
    narrowRules(h.port, weakly(page_, [h](PageSession& p) { p.load(h); }));
}

// Ends the page and clears the live state before asking, so nothing behind the alert still shows
// the dead backend as running. It relies on window_, which the launch makes before the backend can
// start.
void AppDelegate::backendDied(std::int32_t status, const std::string& tail) {
    if (quitting_) return;
    page_->end("The backend stopped.");
    live_->reset();
    Alerts::Alert alert;
    alert.style = Alerts::Style::warning;
    alert.message = "The " + Product::name() + " backend stopped unexpectedly.";
    alert.informative =
        "Restart it to keep working. The model that was loaded has been unloaded.\n\nExit status " +
        std::to_string(status) + ". " +
        (tail.empty() ? std::string("No output was captured.") : "Last output:\n" + tail);
    alert.buttons = {"Restart", "Quit"};
    // The alert belongs to this window, so a hidden window is brought back first or the question
    // would go unseen.
    if (!window_->isVisible()) showWindow();
    Alerts::show(window_->window(), alert,
                 weakly(shared_from_this(), [](AppDelegate& d, int button) {
                     // The number is an index into alert.buttons: 0 is Restart, while 1, or
                     // whatever else the alert reports, quits.
                     if (button == 0) {
                         d.page_->showPlaceholder("Restarting\u2026", false);
                         d.startBackend();
                     } else {
                         d.terminate();
                     }
                 }));
}

// For a start that failed: unlike backendDied(), it offers no restart, and whatever the answer,
// the shell terminates.
void AppDelegate::fatal(const std::string& message, const std::string& detail) {
    // A start that fails because the user is quitting needs no sheet.
    if (quitting_) return;
    page_->end(message);
    Alerts::Alert alert;
    alert.style = Alerts::Style::critical;
    alert.message = message;
    alert.informative = detail;
    alert.buttons = {"Quit"};
    if (!window_->isVisible()) showWindow();
    Alerts::show(window_->window(), alert,
                 weakly(shared_from_this(), [](AppDelegate& d, int) { d.terminate(); }));
}

// Valid only after the launch has created preferences_; there is no null check.
AppPrefs AppDelegate::prefs() const {
    return preferences_->prefs();
}

void AppDelegate::windowClosed() {
    trayItem()->windowVisibilityChanged(false);
    if (ShellPolicy::quitsWhenLastWindowCloses(prefs())) {
        terminate();
        return;
    }
    // Kept running, with no panel to show the status item: nothing on screen would say so.
    const StatusNotifierItem* item = trayItem()->item();
    if (notice_ && !(item && item->watcherPresent())) notice_->post();
}

void AppDelegate::resignedActive() {
    if (live_->hasBackend()) live_->refreshEngine(nullptr);
}

namespace {

// Whether an application with that identifier runs now: it owns its name on the session bus.
bool ownsBusName(GDBusConnection* bus, const std::string& id) {
    // Every failure answers false: no bus, a malformed name, an error or no reply within 500 ms.
    // An application that cannot be asked about thus counts as not running. The call blocks, so
    // the limit bounds the wait for each id.
    if (!bus || !g_dbus_is_name(id.c_str())) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    // The separator goes before each item but the first: "a" and "b" with "," give "a,b", and an
    // empty list gives an empty string.
    for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

}  // namespace

// Does nothing without a bundle id, as there is then no name to migrate to. It runs synchronously
// during the launch, so its result is in place before the code that follows reads the defaults.
void AppDelegate::migrateFromLegacyBundleIds() {
    const auto id = Bundle::main().identifier();
    if (!id) return;
    GDBusConnection* bus = nullptr;
    // The bus is needed just to ask whether an earlier id is still running, so without earlier ids
    // the blocking connection is skipped. If connecting fails, bus stays null and ownsBusName()
    // answers false.
    if (!Product::legacyBundleIds().empty())
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    MigrationDefaults defaults(*defaults_);
    BundleMigration migration(
        Xdg::dataHome(), *id, Product::legacyBundleIds(), defaults,
        [bus](const std::string& legacy) { return ownsBusName(bus, legacy); });
    const auto report = migration.migrate();
    // Must come after migrate(), because the closure above holds the bare pointer and not a
    // reference of its own.
    if (bus) g_object_unref(bus);
    // An ordinary launch with nothing to move stays silent; work done, an error or a deferred id
    // is each enough for a log line.
    if (!report.didAnything() && report.errors.empty() && report.deferred.empty()) return;
    SystemLog::write("bundle id migration to " + *id + ": WebsiteData from " +
                     report.websiteDataFrom.value_or("none") + ", " +
                     std::to_string(report.defaultsKeys.size()) + " defaults keys, " +
                     std::to_string(report.renamedKeys.size()) + " renamed, deferred " +
                     joined(report.deferred, ",") + ", errors " + joined(report.errors, "; "));
    for (const auto& aside : report.keptAside)
        SystemLog::write("bundle id migration to " + *id +
                         ": the website data that was in the way is kept at " + aside);
}

}  // namespace nimbal

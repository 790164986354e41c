#pragma once
// The application's driver: owns every long-lived object, runs the launch sequence, wires
// the objects together, reports a backend that fails to start or dies, and holds termination
// until the backend host has stopped. The page's own life is its PageSession's. Main thread
// only.
#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "ShellPolicy/AppPrefs.h"
#include "ShellPolicy/Theme.h"
#include "StudioShell/Backend/Backend.h"

namespace nimbal {

class BackgroundNotice;
class Bridge;
class DefaultsStore;
class LiveState;
class MainMenu;
class MainWindow;
class ModelNames;
class PageSession;
class ShellActions;
class TrayItem;
class UpdateController;
class Updates;
class PageConfinement;
class Preferences;
class StudioWebView;
class WindowVisibility;

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    // `--quit`: asks the instance that runs to quit through its "app.quit" action and answers
    // this process's exit code; nothing for any other command line.
    static std::optional<int> quitRunningInstance(int argc, char** argv);

    struct Options {
        Backend::Options backend;
        // The standard user defaults unless a test gives its own.
        std::shared_ptr<DefaultsStore> defaults;
        // Test-only: called instead of leaving the GTK application's main loop.
        std::function<void()> quitForTesting;
        // Test-only: compiled instead of the launch rule list, to reach its failure path.
        std::optional<std::string> launchRulesForTesting;
        // Test-only: compiled instead of the narrowed rule list for a port.
        std::function<std::string(std::int64_t port)> narrowedRulesForTesting;
    };

    static std::shared_ptr<AppDelegate> make(Options options = {});
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Runs the GTK application whose id is the bundle identifier: one instance per user;
    // a second launch activates the first and exits; `--quit` quits the first. Returns the
    // exit code.
    int run(int argc, char** argv);

    // The launch sequence (the application has finished launching).
    void applicationDidFinishLaunching();
    // The one way out: stops a running host first, then leaves the main loop.
    void terminate();
    // A second launch, or the desktop asking to show the application again.
    void reopen();

    // For tests and the objects it wires.
    const std::shared_ptr<Backend>& backend() const { return backend_; }
    const std::shared_ptr<Bridge>& bridge() const { return bridge_; }
    const std::shared_ptr<LiveState>& live() const { return live_; }
    const std::shared_ptr<MainWindow>& window() const { return window_; }
    // Made at launch, after the legacy data is carried over, so it reads the carried keys.
    const std::shared_ptr<Preferences>& preferences() const { return preferences_; }
    std::shared_ptr<StudioWebView> webView() const;
    // The page's life: its load, scripts, welcome and crashes.
    const std::shared_ptr<PageSession>& page() const { return page_; }
    // The page session's: the application page is shown and finished loading.
    bool pageLoaded() const;
    bool quitting() const { return quitting_; }
    Theme::Mode theme() const { return theme_; }

    void showWindow();
    void apply(Theme::Mode mode);
    // The application's actions ("app." + name): the GtkApplication's own map, or one of
    // the delegate's when no application runs (tests). Made at launch.
    GActionGroup* actions() const;
    // Created on first use.
    const std::shared_ptr<MainMenu>& mainMenu();
    const std::shared_ptr<Updates>& updates() const { return updates_; }
    // The updater, created on first use.
    const std::shared_ptr<UpdateController>& updater();
    // As the application ends: installs a staged update. Answers the bundle to start when
    // the user asked to install now.
    std::optional<std::filesystem::path> installUpdateOnQuit();
    const std::shared_ptr<TrayItem>& trayItem();

private:
    explicit AppDelegate(Options options);

    // The window without its web view, so that it can be on screen before the slow part.
    void makeWindow();
    // The window's title from the engine as it stands; run on every LiveState change.
    void showTitle();
    // The short model names of the status item and the window's title, made on first use.
    const std::shared_ptr<ModelNames>& modelNames();
    // Runs `then` once the window's first frame is painted (or a short wait has passed).
    void afterFirstFrame(std::function<void(AppDelegate&)> then);
    // The web view and all that works on it: bridge, confinement, native actions. False, with
    // the fatal sheet up, when the web engine cannot be loaded.
    bool makeWebView();
    // The application's action table, on the application.
    void makeActions();
    void wireMainMenu();
    void wireBridge();
    void wirePreferences();
    void wireUpdates();
    void wireTrayItem();
    // The page's reports: its commands and refusals to the menu, the crash sheet's quit.
    void wirePage();
    // The preferences as the shell reads them now (keep running in the menu bar, ...).
    AppPrefs prefs() const;
    void compileRules(std::function<void()> then);
    void narrowRules(std::int64_t port, std::function<void()> then);
    // Starts the host; its outcomes run once the launch rules are in place.
    void startBackend();
    void backendStarted(const Backend::StartResult& result);
    // Runs `then` once the web view is made and the launch rules are installed: now, or then.
    void onceRulesReady(std::function<void(AppDelegate&)> then);
    void rulesReady();
    // The status item, when the user keeps the application in the system tray.
    void installStatusItemWhenKept();
    void backendDied(std::int32_t status, const std::string& tail);
    void fatal(const std::string& message, const std::string& detail);
    void migrateFromLegacyBundleIds();
    void windowClosed();
    void resignedActive();
    void quitNow();
    // What the application's "activate" does: the launch the first time, then reopen().
    void activated();

    Options options_;
    std::shared_ptr<Backend> backend_;
    std::shared_ptr<Bridge> bridge_;
    std::shared_ptr<LiveState> live_;
    std::shared_ptr<MainWindow> window_;
    std::shared_ptr<PageConfinement> confinement_;
    std::shared_ptr<DefaultsStore> defaults_;
    std::shared_ptr<PageSession> page_;
    std::shared_ptr<MainMenu> mainMenu_;
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<Updates> updates_;
    std::shared_ptr<UpdateController> updater_;
    std::shared_ptr<ModelNames> modelNames_;
    std::shared_ptr<TrayItem> trayItem_;
    std::unique_ptr<WindowVisibility> visibility_;
    std::shared_ptr<ShellActions> actions_;
    // Holds the actions when there is no GtkApplication to hold them.
    GObjectPtr<GSimpleActionGroup> ownActions_;
    // Made with the GTK application, which it posts through.
    std::unique_ptr<BackgroundNotice> notice_;
    bool quitting_ = false;
    Theme::Mode theme_;
    bool launched_ = false;

    GtkApplication* app_ = nullptr;
    // Handlers this delegate connected (on the application and the window), with `this`.
    std::vector<SignalConnection> signals_;
    // Waits for the window's first frame at launch.
    SignalConnection firstFrame_;
    // What waits for the launch rules; nothing once they are in place.
    std::optional<std::vector<std::function<void(AppDelegate&)>>> beforeRules_{std::in_place};
};

}  // namespace nimbal

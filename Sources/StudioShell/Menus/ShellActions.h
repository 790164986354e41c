#pragma once
// The application's commands as actions of the application ("app.about", "app.quit", ...):
// one table of rows, each an action's name, what it does and when it is enabled. The main
// menu, the status item's wiring and the hotkey activate them by name. It also holds what
// they do: the About panel, the local API server switch and its clipboard texts, help and
// issue pages, the data folder, and the hooks into the window, the page, the updater and the
// application's end that the owner wires. Main thread only.
#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GLibBase/GObjectPtr.h"

namespace nimbal {

class LiveState;
class Updates;

class ShellActions : public std::enable_shared_from_this<ShellActions> {
public:
    // Adds the actions to `map` (the GtkApplication, or a group of the caller's), and follows
    // `live` and `updates` (which may be null) to keep their enabled states.
    static std::shared_ptr<ShellActions> make(std::shared_ptr<LiveState> live,
                                              std::shared_ptr<Updates> updates, GActionMap* map);
    // Its actions do nothing from then on.
    ~ShellActions();
    ShellActions(const ShellActions&) = delete;
    ShellActions& operator=(const ShellActions&) = delete;

    // Set by the owner; an absent one makes its action do nothing.
    std::function<void()> checkForUpdates;
    // Whether a check may start now; absent counts as yes.
    std::function<bool()> canCheckForUpdates;
    // A fresh load of the application page from the host on `port`.
    std::function<void(std::int64_t port)> reload;
    std::function<void()> showMainWindow;
    // The application's one way out.
    std::function<void()> quit;
    // The window the About panel belongs to (may answer null).
    std::function<GtkWindow*()> window;
    // Opens an address with the desktop's default handler; replaceable for tests.
    std::function<void(const std::string& address)> openAddress;

    // The actions, as the map holds them.
    GActionGroup* group() const { return G_ACTION_GROUP(map_.get()); }
    // Runs one action by its name without "app.", as enabled now (after a sync()); a
    // disabled or unknown one does nothing.
    void activate(const char* name);
    // Brings every enabled state up to date. Runs on each change of the live state and of
    // the update offer; the owner also calls it where the backend's port comes or goes and
    // before a menu shows, since the updater's own phase is not announced.
    void sync();

    void showAbout();
    void revealData();
    // The backend's data folder from its handshake, else the product's folder under the
    // user's data folder ($XDG_DATA_HOME, by default ~/.local/share).
    std::filesystem::path dataFolder() const;

    // Test-only: sees the About panel each time it is shown.
    static void setAboutTestHook(std::function<void(GtkAboutDialog*)> hook);

private:
    ShellActions(std::shared_ptr<LiveState> live, std::shared_ptr<Updates> updates,
                 GActionMap* map);
    void addActions();

    // The rows' work and their enabled rules.
    struct Row;
    static const Row kRows[];
    void runCheck();
    void runInstall();
    void runReload();
    void runShowWindow();
    void runToggleServer();
    void runCopyAddress();
    void runCopyExample();
    void runHelp();
    void runReportIssue();
    void runQuit();
    bool always() const { return true; }
    bool checkPossible() const;
    bool installPossible() const;
    bool portKnown() const;
    bool addressKnown() const;
    bool exampleKnown() const;

    void copy(const std::optional<std::string>& text);
    void openRepoPage(const std::string& suffix);

    std::shared_ptr<LiveState> live_;
    std::shared_ptr<Updates> updates_;
    GObjectPtr<GActionMap> map_;
    std::vector<SignalConnection> signals_;
    // The open About panel, if any: shown again rather than doubled.
    GtkWidget* about_ = nullptr;
    SignalConnection aboutDestroyed_;
};

}  // namespace nimbal

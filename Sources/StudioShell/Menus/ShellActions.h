#pragma once
// The native actions behind the main menu's shell items: the About panel, the local API
// server switch and its clipboard texts, help and issue pages, the data folder, and the
// hooks into the window, the page and the updater that the owner wires. Main thread only.
#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "GLibBase/GObjectPtr.h"
#include "ShellPolicy/MenuTable.h"

namespace nimbal {

class LiveState;

class ShellActions {
public:
    explicit ShellActions(std::shared_ptr<LiveState> live);
    ~ShellActions();
    ShellActions(const ShellActions&) = delete;
    ShellActions& operator=(const ShellActions&) = delete;

    // Set by the owner; an absent one makes its action do nothing.
    std::function<void()> checkForUpdates;
    // A fresh load of the application page from the host on `port`.
    std::function<void(std::int64_t port)> reload;
    std::function<void()> showMainWindow;
    // The window the About panel belongs to (may answer null).
    std::function<GtkWindow*()> window;
    // Opens an address with the desktop's default handler; replaceable for tests.
    std::function<void(const std::string& address)> openAddress;

    void perform(ShellAction action);
    void showAbout();
    void revealData();

    // The backend's data folder from its handshake, else the product's folder under the
    // user's data folder ($XDG_DATA_HOME, by default ~/.local/share).
    std::filesystem::path dataFolder() const;

    // Test-only: sees the About panel each time it is shown.
    static void setAboutTestHook(std::function<void(GtkAboutDialog*)> hook);

private:
    void copy(const std::optional<std::string>& text);
    void openRepoPage(const std::string& suffix);

    std::shared_ptr<LiveState> live_;
    // The open About panel, if any: shown again rather than doubled.
    GtkWidget* about_ = nullptr;
    SignalConnection aboutDestroyed_;
};

}  // namespace nimbal

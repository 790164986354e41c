#pragma once
// The page's life in the window: the application page loaded from the backend's handshake,
// placeholders while there is none, the scripts the shell runs in it (its commands, its GPU
// setting, the wait for its boot), the first-launch welcome, and the reload when its web
// content process ends. Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ShellPolicy/AppPrefs.h"
#include "ShellPolicy/PageCrashes.h"
#include "StudioShell/Backend/Handshake.h"

namespace nimbal {

class DefaultsStore;
class MainWindow;
class PageConfinement;

class PageSession : public std::enable_shared_from_this<PageSession> {
public:
    // `defaults` hold the welcome's keys and the saved window frame.
    static std::shared_ptr<PageSession> make(std::shared_ptr<DefaultsStore> defaults);
    ~PageSession();
    PageSession(const PageSession&) = delete;
    PageSession& operator=(const PageSession&) = delete;

    // The page's command list, absent while it is not ready; a command it refused.
    std::function<void(std::optional<std::set<std::string>> commands)> commandsChanged;
    std::function<void(const std::string& id)> refused;
    // The crash sheet's "Quit".
    std::function<void()> quit;
    // The studio page (not a placeholder) finished loading.
    std::function<void()> pageLoaded;

    // At launch, before the window exists: whether the welcome sheet is due, as the defaults
    // keep it.
    void decideWelcome();
    FirstLaunch::Decision welcome() const { return welcome_; }
    // The page reports the user finished the welcome sheet.
    void welcomeDone();

    // The window whose web view shows the page, and the confinement it runs under. From now
    // on the session follows the view's loads and the end of its web content process.
    void attach(std::shared_ptr<MainWindow> window, std::shared_ptr<PageConfinement> confinement);

    // A status line instead of the page, in the window's theme.
    void showPlaceholder(const std::string& message, bool delayed);
    // The page the backend's handshake names (its port and session), loaded now.
    void load(const Handshake& handshake);
    // That page again, at once; nothing before a handshake or after `end`.
    void reload();
    // The page is over (its backend stopped, or could not start): `message` shows instead,
    // and nothing reloads it until the next handshake.
    void end(const std::string& message);

    // The application page (not a placeholder) is shown and finished loading.
    bool loaded() const { return loaded_; }

    // Page scripts. A command the page does not take is refused with a beep.
    void runPage(const std::string& id, const std::optional<std::string>& prefer);
    void askPageForCommands();
    void readGpuMode(std::function<void(std::optional<std::string>)> reply);

    // The page's web content process ended: reload at once, after a back-off, or ask.
    void webContentTerminated();

private:
    explicit PageSession(std::shared_ptr<DefaultsStore> defaults);

    void pageFinished(const std::string& uri);
    void showWelcomeIfDue();
    void pageKeepsCrashing(int inARow);
    void pageCommands(std::optional<std::set<std::string>> commands);
    void showWindow();

    std::shared_ptr<DefaultsStore> defaults_;
    std::shared_ptr<MainWindow> window_;
    std::shared_ptr<PageConfinement> confinement_;
    // The page's port and session, from the handshake; absent before one and after `end`.
    std::optional<Handshake> handshake_;
    FirstLaunch::Decision welcome_ = FirstLaunch::Decision::nothing;
    bool loaded_ = false;
    // The page's web content crashes: when the app page last began to load, the row so far,
    // and which load a delayed reload is for (a newer load makes it moot).
    std::chrono::steady_clock::time_point lastAppLoad_{};
    PageCrashes pageCrashes_;
    std::uint64_t appLoads_ = 0;
};

}  // namespace nimbal

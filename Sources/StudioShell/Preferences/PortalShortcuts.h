#pragma once
// The global hotkey where no client may grab keys (Wayland): one shortcut bound through the
// desktop portal's org.freedesktop.portal.GlobalShortcuts on the session bus. Each binding
// gets a session of its own (CreateSession, then BindShortcuts); closing that session drops
// it. The portal's Activated signal for it is a press. Main thread only.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ShellPolicy/AppPrefs.h"

namespace nimbal {

class PortalShortcuts {
public:
    // How long a portal request may take: binding may wait for the user to confirm.
    static constexpr std::chrono::seconds kAnswerTimeout{30};

    // Absent when there is no session bus or its portal does not offer global shortcuts.
    static std::unique_ptr<PortalShortcuts> connect();
    ~PortalShortcuts();
    PortalShortcuts(const PortalShortcuts&) = delete;
    PortalShortcuts& operator=(const PortalShortcuts&) = delete;

    // Drops the bound shortcut, then binds `hotkey` (nothing for absent). A HotkeyStatus.
    std::int32_t bind(const std::optional<Hotkey>& hotkey);
    // Called on the main thread for each activation of the bound shortcut.
    std::function<void()> onActivated;

    // The trigger the portal is asked for, in its shortcut syntax ("LOGO+ALT+k"); absent for
    // a key the table does not know.
    static std::optional<std::string> trigger(const Hotkey& hotkey);

    // The shortcut's id in the session.
    static constexpr const char* kShortcutId = "show-window";

private:
    explicit PortalShortcuts(GDBusConnection* bus);
    void closeSession();
    // Calls a portal method that answers through a Request object, and waits for its
    // Response: the response code and results, or absent on time-out or a failed call.
    struct Response {
        std::uint32_t code;
        GVariant* results;  // owned
    };
    std::optional<Response> request(const char* method, GVariant* parameters,
                                    const std::string& token);
    std::string nextToken();

    GDBusConnection* bus_;
    guint activated_ = 0;
    std::optional<std::string> session_;
    // The unique name of the portal's owner at the last binding.
    std::string owner_;
    unsigned tokens_ = 0;
};

}  // namespace nimbal

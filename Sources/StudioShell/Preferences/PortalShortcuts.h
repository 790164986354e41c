#pragma once
// The global hotkey where no client may grab keys (Wayland): one shortcut bound through the
// desktop portal's org.freedesktop.portal.GlobalShortcuts on the session bus. Each binding
// gets a session of its own (CreateSession, then BindShortcuts); closing that session drops
// it. The portal's Activated signal for it is a press. Every call to the portal is
// asynchronous: binding may wait for the user to confirm, and nothing else waits with it.
// Main thread only.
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
    // How long one portal request may take: binding may wait for the user to confirm.
    static constexpr std::chrono::seconds kAnswerTimeout{30};

    using Done = std::function<void(std::int32_t status)>;

    // Not connected yet: each binding connects while there is no connection, so a bus or
    // portal that was missing is looked for again.
    PortalShortcuts();
    ~PortalShortcuts();
    PortalShortcuts(const PortalShortcuts&) = delete;
    PortalShortcuts& operator=(const PortalShortcuts&) = delete;

    // Drops the bound shortcut, then binds `hotkey` (nothing for absent). `done` gets a
    // HotkeyStatus exactly once: within the call when nothing needs the portal, otherwise
    // from the main loop when it has answered (`unavailable` without a session bus or a
    // portal with global shortcuts). A later bind supersedes one still waiting, whose `done`
    // gets `superseded` and whose late answers change nothing. Not called after destruction.
    void bind(const std::optional<Hotkey>& hotkey, Done done);
    // Called on the main thread for each activation of the bound shortcut.
    std::function<void()> onActivated;

    // The trigger the portal is asked for, in its shortcut syntax ("LOGO+ALT+k"); absent for
    // a key the table does not know.
    static std::optional<std::string> trigger(const Hotkey& hotkey);

    // The shortcut's id in the session.
    static constexpr const char* kShortcutId = "show-window";

    // One bind waiting for the portal; only this object holds it (defined with the code).
    struct Binding;

private:
    struct Response;

    void connect(const std::shared_ptr<Binding>& binding);
    void connected(const std::shared_ptr<Binding>& binding, GDBusConnection* bus);
    void createSession(const std::shared_ptr<Binding>& binding);
    void bindShortcut(const std::shared_ptr<Binding>& binding);
    // Calls a portal method that answers through a Request object; `then` gets its Response,
    // or absent on time-out or a failed call.
    void request(const std::shared_ptr<Binding>& binding, const char* method, GVariant* parameters,
                 const std::string& token, std::function<void(std::optional<Response>)> then);
    void finish(const std::shared_ptr<Binding>& binding, std::int32_t status);
    void closeSession(std::optional<std::string> session);
    std::string nextToken();

    GDBusConnection* bus_ = nullptr;
    guint activated_ = 0;
    std::optional<std::string> session_;
    // The unique name of the portal's owner at the last binding.
    std::string owner_;
    unsigned tokens_ = 0;
    // The binding waiting for the portal, if any.
    std::shared_ptr<Binding> pending_;
};

}  // namespace nimbal

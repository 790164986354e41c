#pragma once
// One system-wide keyboard shortcut that calls `onPress` whatever application is in front.
// On X11 the key is grabbed on the root window; where clients may not grab keys (Wayland)
// the desktop portal's GlobalShortcuts binds it. Which one is decided at the first
// registration; a portal that could not be reached is looked for again at the next one.
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ShellPolicy/AppPrefs.h"

namespace nimbal {

class PortalShortcuts;
class X11Grabs;
class X11Keyboard;

class GlobalHotkey {
public:
    enum class Path {
        // X11 when GDK's display is an X11 display, otherwise the portal.
        automatic,
        x11,
        portal,
    };

    explicit GlobalHotkey(Path path = Path::automatic);
    ~GlobalHotkey();
    GlobalHotkey(const GlobalHotkey&) = delete;
    GlobalHotkey& operator=(const GlobalHotkey&) = delete;

    // What a press does; called later on the main thread, once per press.
    std::function<void()> onPress;

    using Done = std::function<void(std::int32_t status)>;

    // Drops the current shortcut (also when the new one then fails), then registers `hotkey`
    // (nothing for absent). `done` gets a HotkeyStatus exactly once, on the main thread: 0 on
    // success; after a failure nothing is registered. On X11 it comes within the call; the
    // portal answers later, and the call never waits for it. A registration made while the
    // portal has not answered an earlier one supersedes it: the earlier `done` gets
    // HotkeyStatus::superseded at once and its late answer changes nothing. Never called
    // once this object is gone.
    void registerHotkey(const std::optional<Hotkey>& hotkey, Done done);

private:
    void connectOnce();
    void pressed();

    Path path_;
    bool connected_ = false;
    std::unique_ptr<X11Keyboard> keyboard_;
    std::unique_ptr<X11Grabs> grabs_;
    std::unique_ptr<PortalShortcuts> portal_;
    // Presses are delivered later; this tells them whether the object still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nimbal

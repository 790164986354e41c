#include "StudioShell/Preferences/HotkeyKeysyms.h"

#include <X11/Xlib.h>

#include <map>

#include "ShellPolicy/AppPrefs.h"

namespace nimbal::HotkeyKeysyms {

std::optional<Keysym> forKeyCode(std::uint32_t keyCode) {
    // Read once from the hotkey's key table, by the number a stored hotkey keeps.
    static const std::map<std::uint32_t, Keysym> byKeyCode = [] {
        std::map<std::uint32_t, Keysym> t;
        for (const auto& [name, info] : Hotkey::keys())
            t.emplace(info.keyCode, Keysym{XStringToKeysym(info.keysym.c_str()), info.keysym});
        return t;
    }();
    const auto it = byKeyCode.find(keyCode);
    if (it == byKeyCode.end()) return std::nullopt;
    return it->second;
}

}  // namespace nimbal::HotkeyKeysyms

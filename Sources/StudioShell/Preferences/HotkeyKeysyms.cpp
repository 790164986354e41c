#include "StudioShell/Preferences/HotkeyKeysyms.h"

#include <X11/keysym.h>

#include <map>

#include "ShellPolicy/AppPrefs.h"

namespace nimbal::HotkeyKeysyms {

namespace {

// By the page's KeyboardEvent code name, the same names Hotkey::keys() is keyed by.
const std::map<std::string, Keysym>& byCodeName() {
    static const std::map<std::string, Keysym> table = [] {
        std::map<std::string, Keysym> t;
        for (char c = 'A'; c <= 'Z'; ++c) {
            const char lower = static_cast<char>(c - 'A' + 'a');
            t.emplace("Key" + std::string(1, c),
                      Keysym{static_cast<unsigned long>(XK_a + (c - 'A')), std::string(1, lower)});
        }
        for (char c = '0'; c <= '9'; ++c)
            t.emplace("Digit" + std::string(1, c),
                      Keysym{static_cast<unsigned long>(XK_0 + (c - '0')), std::string(1, c)});
        for (int i = 0; i < 12; ++i) {
            const std::string name = "F" + std::to_string(i + 1);
            t.emplace(name, Keysym{static_cast<unsigned long>(XK_F1 + i), name});
        }
        const std::pair<const char*, Keysym> named[] = {
            {"Space", {XK_space, "space"}},
            {"Minus", {XK_minus, "minus"}},
            {"Equal", {XK_equal, "equal"}},
            {"BracketLeft", {XK_bracketleft, "bracketleft"}},
            {"BracketRight", {XK_bracketright, "bracketright"}},
            {"Backslash", {XK_backslash, "backslash"}},
            {"Semicolon", {XK_semicolon, "semicolon"}},
            {"Quote", {XK_apostrophe, "apostrophe"}},
            {"Comma", {XK_comma, "comma"}},
            {"Period", {XK_period, "period"}},
            {"Slash", {XK_slash, "slash"}},
            {"Backquote", {XK_grave, "grave"}},
            {"ArrowLeft", {XK_Left, "Left"}},
            {"ArrowRight", {XK_Right, "Right"}},
            {"ArrowDown", {XK_Down, "Down"}},
            {"ArrowUp", {XK_Up, "Up"}},
            {"Enter", {XK_Return, "Return"}},
            {"Backspace", {XK_BackSpace, "BackSpace"}},
        };
        for (const auto& [name, keysym] : named) t.emplace(name, keysym);
        return t;
    }();
    return table;
}

}  // namespace

std::optional<Keysym> forKeyCode(std::uint32_t keyCode) {
    static const std::map<std::uint32_t, Keysym> byKeyCode = [] {
        std::map<std::uint32_t, Keysym> t;
        for (const auto& [name, info] : Hotkey::keys())
            if (auto it = byCodeName().find(name); it != byCodeName().end())
                t.emplace(info.keyCode, it->second);
        return t;
    }();
    const auto it = byKeyCode.find(keyCode);
    if (it == byKeyCode.end()) return std::nullopt;
    return it->second;
}

}  // namespace nimbal::HotkeyKeysyms

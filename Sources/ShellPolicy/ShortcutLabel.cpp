/*
 * Joins the names of the held modifiers, each bringing its own plus sign, to the key's name: Ctrl
 * and Shift with "K" give "Ctrl+Shift+K".
 */
#include "ShellPolicy/ShortcutLabel.h"

namespace nimbal::ShortcutLabel {

std::string text(Held held, std::string_view keyName) {
    std::string out;
    const std::pair<bool, const char*> names[] = {
        {held.ctrl, "Ctrl+"},
        {held.alt, "Alt+"},
        {held.shift, "Shift+"},
        {held.super, "Super+"},
    };
    for (const auto& [on, name] : names)
        if (on) out += name;
    out += keyName;
    return out;
}

}  // namespace nimbal::ShortcutLabel

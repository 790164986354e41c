#pragma once
// A shortcut as a Linux user reads it: "Ctrl+Alt+Shift+Super+K", modifiers always in that
// order, then the key's display name.
#include <string>
#include <string_view>

namespace nimbal::ShortcutLabel {

struct Held {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
};

std::string text(Held held, std::string_view keyName);

}  // namespace nimbal::ShortcutLabel

#pragma once
// A menu item's key equivalent as GTK sees a key: command is Ctrl, option Alt, shift Shift,
// control Super. The key is the character the item stores ("n", ",", "\\", "?").
#include <gdk/gdk.h>

#include <optional>
#include <string_view>

#include "ShellPolicy/MenuTable.h"

namespace nimbal {

struct KeyEquivalent {
    guint keyval = 0;
    GdkModifierType mods = GdkModifierType(0);
    bool operator==(const KeyEquivalent&) const = default;

    // Absent for an empty key or one that is not a single character.
    static std::optional<KeyEquivalent> make(std::string_view key, KeyMods mods);
};

}  // namespace nimbal

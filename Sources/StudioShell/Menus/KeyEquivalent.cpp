#include "StudioShell/Menus/KeyEquivalent.h"

#include <glib.h>

namespace nimbal {

std::optional<KeyEquivalent> KeyEquivalent::make(std::string_view key, KeyMods mods) {
    if (key.empty() || !g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr))
        return std::nullopt;
    const gchar* next = g_utf8_next_char(key.data());
    if (static_cast<std::size_t>(next - key.data()) != key.size()) return std::nullopt;
    const gunichar c = g_utf8_get_char(key.data());
    // Letters are matched in lower case, as GTK folds them; a shifted symbol such as "?" keeps
    // its own key value, and its Shift is the one the layout needs to type it.
    const guint keyval = gdk_keyval_to_lower(gdk_unicode_to_keyval(c));
    guint m = 0;
    if (mods.contains(KeyMods::command)) m |= GDK_CONTROL_MASK;
    if (mods.contains(KeyMods::option)) m |= GDK_MOD1_MASK;
    if (mods.contains(KeyMods::shift)) m |= GDK_SHIFT_MASK;
    if (mods.contains(KeyMods::control)) m |= GDK_SUPER_MASK;
    return KeyEquivalent{keyval, GdkModifierType(m)};
}

}  // namespace nimbal

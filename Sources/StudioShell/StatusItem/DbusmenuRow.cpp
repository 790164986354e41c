/*
 * Translates one status menu row into dbusmenu properties, with apply as the entry point. The
 * helpers read the item's current value first and write, remove or leave it accordingly, so the
 * item itself is the only record of what was last rendered. A null or absent value means the
 * property is removed.
 */
#include "StudioShell/StatusItem/DbusmenuRow.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>

#include <optional>
#include <string>

#include "ShellPolicy/StatusMenu.h"

namespace nimbal::DbusmenuRow {

namespace {

using StatusMenu::Row;

// dbusmenu labels take "_" as the mnemonic mark; model names keep theirs.
std::string menuLabel(const std::string& text) {
    // Doubling the mark makes it literal: "my_file" becomes "my__file" and shows as it was named.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// Null for no symbol makes setText remove an icon name left by an earlier render.
const char* symbolIcon(StatusMenu::Symbol symbol) {
    switch (symbol) {
        case StatusMenu::Symbol::warning:
            return "dialog-warning";
        case StatusMenu::Symbol::updateReady:
            return "view-refresh";
        case StatusMenu::Symbol::updateAvailable:
            return "go-down";
        case StatusMenu::Symbol::none:
            break;
    }
    return nullptr;
}

const char* toggleType(StatusMenu::Toggle toggle) {
    switch (toggle) {
        case StatusMenu::Toggle::check:
            return DBUSMENU_MENUITEM_TOGGLE_CHECK;
        case StatusMenu::Toggle::radio:
            return DBUSMENU_MENUITEM_TOGGLE_RADIO;
        case StatusMenu::Toggle::none:
            break;
    }
    return nullptr;
}

// Each property is sent only when it changes, so an unchanged render sends nothing.
void setText(DbusmenuMenuitem* item, const char* property, const char* value) {
    const char* old = dbusmenu_menuitem_property_get(item, property);
    if (!value) {
        if (old) dbusmenu_menuitem_property_remove(item, property);
        return;
    }
    if (old && g_strcmp0(old, value) == 0) return;
    dbusmenu_menuitem_property_set(item, property, value);
}

// An absent optional removes the property, while a present but empty string is still handed on as
// a value.
void setText(DbusmenuMenuitem* item, const char* property,
             const std::optional<std::string>& value) {
    setText(item, property, value ? value->c_str() : nullptr);
}

// A flag the item does not have yet is written even when it is true; after that only a change is.
void setFlag(DbusmenuMenuitem* item, const char* property, bool value) {
    // Both flags default to true in the protocol.
    if (dbusmenu_menuitem_property_exist(item, property) &&
        dbusmenu_menuitem_property_get_bool(item, property) == value)
        return;
    dbusmenu_menuitem_property_set_bool(item, property, value);
}

// Type and state go together: a row that stops being a toggle loses both, so no stale check state
// stays on the item.
void setToggle(DbusmenuMenuitem* item, const Row& row) {
    const char* type = toggleType(row.toggle);
    setText(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, type);
    if (!type) {
        if (dbusmenu_menuitem_property_exist(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE))
            dbusmenu_menuitem_property_remove(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE);
        return;
    }
    const int state =
        row.on ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED;
    GVariant* old =
        dbusmenu_menuitem_property_get_variant(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE);
    if (!old || g_variant_get_int32(old) != state)
        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, state);
}

// The key with the platform's command modifier; it never changes, so it is set once.
void setKey(DbusmenuMenuitem* item, const std::optional<std::string>& key) {
    const bool has = dbusmenu_menuitem_property_exist(item, DBUSMENU_MENUITEM_PROP_SHORTCUT);
    if (!key) {
        if (has) dbusmenu_menuitem_property_remove(item, DBUSMENU_MENUITEM_PROP_SHORTCUT);
        return;
    }
    // An existing shortcut is kept without comparing it, so a different key for the same item
    // would not be picked up.
    if (has) return;
    GVariantBuilder keys;
    // The property is a list of chords, each a list of strings: key "q" becomes one chord holding
    // the control modifier and "q".
    g_variant_builder_init(&keys, G_VARIANT_TYPE("aas"));
    const char* chord[] = {DBUSMENU_MENUITEM_SHORTCUT_CONTROL, key->c_str(), nullptr};
    // The length 2 leaves out the terminating null. The strings are copied into the variant, and
    // the builder takes over its floating reference.
    g_variant_builder_add_value(&keys, g_variant_new_strv(chord, 2));
    dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                           g_variant_builder_end(&keys));
}

}  // namespace

// dbusmenu has no indentation or tooltip: an indented row reads the same, and a tooltip goes
// to the accessible description.
void apply(DbusmenuMenuitem* item, const Row& row) {
    // No branch removes the type again, so an item once made a separator stays one.
    if (row.separator) setText(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    // Set before the separator returns, since separators can be hidden too; the properties below
    // apply to ordinary rows alone.
    setFlag(item, DBUSMENU_MENUITEM_PROP_VISIBLE, row.visible);
    if (row.separator) return;
    // The temporary label lives until the call returns, long enough for setText to compare and set
    // it.
    setText(item, DBUSMENU_MENUITEM_PROP_LABEL, menuLabel(row.title).c_str());
    setFlag(item, DBUSMENU_MENUITEM_PROP_ENABLED, row.enabled);
    setToggle(item, row);
    setText(item, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC, row.description);
    setText(item, DBUSMENU_MENUITEM_PROP_ICON_NAME, symbolIcon(row.symbol));
    setKey(item, row.key);
    setText(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
            row.submenu ? DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU : nullptr);
}

}  // namespace nimbal::DbusmenuRow

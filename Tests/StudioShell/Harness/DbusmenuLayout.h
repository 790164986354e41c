#pragma once
// The status menu as a panel reads it over the bus: the dbusmenu layout (GetLayout) as a tree
// of rows with their properties, and two readings of one level of it: what a panel shows, and
// what a screen reader says of each row.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "StudioShell/Harness/PanelHarness.h"

namespace nimbal::test {

inline constexpr const char* kDbusmenuIface = "com.canonical.dbusmenu";

struct MenuNode {
    int id = 0;
    std::map<std::string, std::string> props;  // printed values
    std::vector<MenuNode> children;
};

inline MenuNode parseMenuNode(GVariant* node) {
    MenuNode out;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &out.id, &props, &children);
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            out.props[key] = g_variant_get_string(value, nullptr);
        } else {
            gchar* printed = g_variant_print(value, FALSE);
            out.props[key] = printed;
            g_free(printed);
        }
        g_variant_unref(value);
    }
    GVariantIter cit;
    g_variant_iter_init(&cit, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&cit, "v", &child)) {
        out.children.push_back(parseMenuNode(child));
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
}

// The layout under `parent` (0: the whole menu) of the menu `name` exports at `path`, every
// property included.
inline MenuNode readMenuLayout(BusClient& bus, const std::string& name, const std::string& path,
                               int parent = 0) {
    const char* allProperties[] = {nullptr};
    GVariant* reply = bus.call(name, path, kDbusmenuIface, "GetLayout",
                               g_variant_new("(ii^as)", parent, -1, allProperties));
    EXPECT_NE(reply, nullptr);
    if (!reply) return {};
    guint revision = 0;
    GVariant* node = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &node);
    auto out = parseMenuNode(node);
    g_variant_unref(node);
    g_variant_unref(reply);
    return out;
}

inline std::optional<std::string> menuProp(const MenuNode& row, const char* key) {
    auto it = row.props.find(key);
    return it == row.props.end() ? std::optional<std::string>() : it->second;
}

// A row as a panel would show it: "---" for a separator, "~" before a disabled row, "[x] " or
// "[ ] " before a check row; hidden rows are left out. Labels as sent.
inline std::vector<std::string> shown(const MenuNode& menu) {
    std::vector<std::string> out;
    for (const auto& c : menu.children) {
        if (menuProp(c, "visible") == "false") continue;
        if (menuProp(c, "type") == "separator") {
            out.push_back("---");
            continue;
        }
        std::string row;
        if (menuProp(c, "enabled") == "false") row += "~";
        if (auto t = menuProp(c, "toggle-state")) row += *t == "1" ? "[x] " : "[ ] ";
        row += menuProp(c, "label").value_or("");
        out.push_back(row);
    }
    return out;
}

// A label as read out: the mnemonic marks gone ("_" marks the next character, "__" is one).
inline std::string readLabel(const std::string& label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != '_') {
            out += label[i];
        } else if (i + 1 < label.size() && label[i + 1] == '_') {
            out += '_';
            ++i;
        }
    }
    return out;
}

// The rows a screen reader reads, as `shown` marks them, with the label as read and, after
// " | ", the row's accessible description when it has one.
inline std::vector<std::string> spoken(const MenuNode& menu) {
    std::vector<std::string> out;
    for (const auto& c : menu.children) {
        if (menuProp(c, "visible") == "false" || menuProp(c, "type") == "separator") continue;
        std::string row;
        if (menuProp(c, "enabled") == "false") row += "~";
        if (auto t = menuProp(c, "toggle-state")) row += *t == "1" ? "[x] " : "[ ] ";
        row += readLabel(menuProp(c, "label").value_or(""));
        if (auto d = menuProp(c, "accessible-desc")) row += " | " + *d;
        out.push_back(row);
    }
    return out;
}

}  // namespace nimbal::test

#pragma once
// The whole menu bar as plain values, the page command vocabulary the shell knows, and the
// shortcut text users see. The main-menu controller turns these values into native menus.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbal {

// Modifier keys of a key equivalent, as a set of bits.
struct KeyMods {
    std::int64_t rawValue = 0;

    constexpr KeyMods() = default;
    constexpr explicit KeyMods(std::int64_t raw) : rawValue(raw) {}

    static const KeyMods command;
    static const KeyMods option;
    static const KeyMods shift;
    static const KeyMods control;

    constexpr KeyMods unionWith(KeyMods other) const { return KeyMods(rawValue | other.rawValue); }
    constexpr KeyMods intersection(KeyMods other) const {
        return KeyMods(rawValue & other.rawValue);
    }
    // True when every member of `other` is in this set.
    constexpr bool contains(KeyMods other) const {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    constexpr void insert(KeyMods other) { rawValue |= other.rawValue; }
    constexpr void remove(KeyMods other) { rawValue &= ~other.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }

    constexpr KeyMods operator|(KeyMods other) const { return unionWith(other); }
    constexpr KeyMods operator&(KeyMods other) const { return intersection(other); }
    constexpr bool operator==(const KeyMods&) const = default;
};

inline constexpr KeyMods KeyMods::command{1};
inline constexpr KeyMods KeyMods::option{2};
inline constexpr KeyMods KeyMods::shift{4};
inline constexpr KeyMods KeyMods::control{8};

// What a menu item does.
class MenuAction {
public:
    // A page command; `prefer` is offered to the page first when present.
    struct Page {
        std::string id;
        std::optional<std::string> prefer;
        bool operator==(const Page&) const = default;
    };
    // A command of the application ("app.about") or of its window ("win.copy"), by the name
    // of the action that does it; enabled exactly while that action is.
    struct Action {
        std::string name;
        bool operator==(const Action&) const = default;
    };
    using Value = std::variant<Page, Action>;

    static MenuAction page(std::string id, std::optional<std::string> prefer = std::nullopt) {
        return MenuAction(Page{std::move(id), std::move(prefer)});
    }
    static MenuAction action(std::string name) { return MenuAction(Action{std::move(name)}); }

    const Value& value() const { return value_; }
    const Page* asPage() const { return std::get_if<Page>(&value_); }
    const Action* asAction() const { return std::get_if<Action>(&value_); }

    bool operator==(const MenuAction&) const = default;

private:
    explicit MenuAction(Value v) : value_(std::move(v)) {}
    Value value_;
};

// One menu item. An item without a key equivalent never carries modifiers.
class MenuItemSpec {
public:
    MenuItemSpec(std::string title, std::string key, KeyMods mods, MenuAction action)
        : title_(std::move(title)),
          key_(std::move(key)),
          mods_(key_.empty() ? KeyMods() : mods),
          action_(std::move(action)) {}

    const std::string& title() const { return title_; }
    // One character, or empty for none.
    const std::string& key() const { return key_; }
    KeyMods mods() const { return mods_; }
    const MenuAction& action() const { return action_; }

    bool operator==(const MenuItemSpec&) const = default;

private:
    std::string title_;
    std::string key_;
    KeyMods mods_;
    MenuAction action_;
};

// One row of a menu.
class MenuEntry {
public:
    enum class Kind { item, separator, serverStatus };

    static MenuEntry item(MenuItemSpec payload) { return MenuEntry(std::move(payload)); }
    static MenuEntry separator() { return MenuEntry(Kind::separator); }
    // The row that shows the local API server's one-line status.
    static MenuEntry serverStatus() { return MenuEntry(Kind::serverStatus); }

    Kind kind() const { return kind_; }
    // The item's payload, or null for the other kinds.
    const MenuItemSpec* itemSpec() const { return item_ ? &*item_ : nullptr; }

    bool operator==(const MenuEntry&) const = default;

private:
    explicit MenuEntry(MenuItemSpec payload) : kind_(Kind::item), item_(std::move(payload)) {}
    explicit MenuEntry(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<MenuItemSpec> item_;
};

enum class MenuRole { app, file, edit, view, model, window, help };

// One top-level menu.
struct MenuSpec {
    std::string title;
    MenuRole role;
    std::vector<MenuEntry> entries;

    // The payload of every item entry, in entry order.
    std::vector<MenuItemSpec> items() const;

    bool operator==(const MenuSpec&) const = default;
};

namespace MenuTable {

// The seven menus of the menu bar, built anew on each call; `app` is the display name.
std::vector<MenuSpec> menus(const std::string& app);

// The title of the maximise toggle's row (win.maximize), which follows the window's state.
std::string maximizeTitle(bool maximized);

// The shortcut text of a key equivalent in the desktop's words, as the menu binds it:
// "Ctrl+Alt+Shift+Super+K" (command is Ctrl, control Super), the key upper-cased. Empty when
// the key is empty.
std::string display(std::string_view key, KeyMods mods);

}  // namespace MenuTable

// The page command ids the shell knows about.
namespace PageCommand {

// Commands the page always has; any other counts only while the page's reported list names it.
const std::set<std::string>& builtIn();

}  // namespace PageCommand

}  // namespace nimbal

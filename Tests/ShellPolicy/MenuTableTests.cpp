/*
 * Checks the menu table as data: its rows, titles, keys and actions, with no window or GTK menu
 * built. The table is compared with two outside views of the same commands: the shortcut texts
 * parsed from the page's commands.js and the ids that PageCommand knows. Other tests pin
 * positions, counts and action names exactly, so an edit of the table usually needs a matching
 * edit here. Smaller tests cover the value types underneath, such as modifier sets, equality and
 * the display of keys.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "ShellPolicy/MenuTable.h"

using namespace nimbal;

namespace {

// The names are not what the user reads: command is shown as Ctrl, option as Alt and control as
// Super.
constexpr KeyMods cmd = KeyMods::command;
constexpr KeyMods opt = KeyMods::option;
constexpr KeyMods shf = KeyMods::shift;
constexpr KeyMods ctl = KeyMods::control;

// Flattens the menus in table order, leaving out separators and the server status row. The items
// are copied, so the result stays valid when `menus` was a temporary, as in the loops below.
std::vector<MenuItemSpec> allItems(const std::vector<MenuSpec>& menus) {
    std::vector<MenuItemSpec> out;
    for (const auto& m : menus)
        for (const auto& i : m.items()) out.push_back(i);
    return out;
}

// Commands that count only while the page's reported list names them.
const std::set<std::string> registeredCommands{
    "export-chat", "rename-chat", "delete-chat", "retry", "see-inside",
};
// Ids offered as preferred alternatives, which a page may or may not provide.
const std::set<std::string> proposedCommands{"settings:server", "settings:keyboard",
                                             "toggle-inside"};
// The shortcut texts the page shows for each command (its table in commands.js), which the
// menu's must match: `{ id: 'palette', ..., keys: ['Ctrl+K'], ... }`.
std::map<std::string, std::vector<std::string>> pageShortcuts() {
    std::ifstream in(std::string(NIMBAL_SOURCE_DIR) + "/host/public/commands.js");
    const std::string source{std::istreambuf_iterator<char>(in), {}};
    std::map<std::string, std::vector<std::string>> out;
    // Takes one table row: the id, then the text between the brackets of `keys`. Both have to
    // stand on the same line, and a row without `keys` is passed over. The list ends at the first
    // closing bracket, so a shortcut text can't contain one.
    const std::regex row(R"(\{ id: '([^']+)'[^\n]*keys: \[([^\]]*)\])");
    // A quoted text in which a backslash takes the next character with it, so an escaped quote
    // doesn't end the match.
    const std::regex key(R"('((?:[^'\\]|\\.)*)')");
    for (std::sregex_iterator r(source.begin(), source.end(), row), end; r != end; ++r) {
        // Copied into a named string because the inner iterator keeps pointing into it.
        const std::string keys = (*r)[2];
        for (std::sregex_iterator k(keys.begin(), keys.end(), key); k != end; ++k)
            out[(*r)[1]].push_back(
                std::regex_replace(std::string((*k)[1]), std::regex(R"(\\(.))"), "$1"));
    }
    return out;
}

// The role has to be present, and `menus` has to outlive the returned reference, which points into
// it.
const MenuSpec& menuWithRole(const std::vector<MenuSpec>& menus, MenuRole role) {
    auto it = std::find_if(menus.begin(), menus.end(), [&](auto& m) { return m.role == role; });
    EXPECT_NE(it, menus.end());
    return *it;
}

}  // namespace

// The rules every edit of the table must keep.
TEST(MenuTable, TableKeepsItsInvariants) {
    // An item may run a built-in command or one that the page registers; any other id is taken for
    // a mistake.
    std::set<std::string> known = PageCommand::builtIn();
    known.insert(registeredCommands.begin(), registeredCommands.end());
    const auto shortcuts = pageShortcuts();
    // Guards the parsing itself. If commands.js is missing or its rows no longer match, at()
    // throws here, before the comparisons below run on an empty map; the backslash also proves the
    // unescaping.
    ASSERT_EQ(shortcuts.at("toggle-inspector"), std::vector<std::string>{"Ctrl+Alt+\\"});
    // The empty name and the one with a space show that the rules don't depend on what the app is
    // called.
    for (const std::string app : {"Nimbal", "", "Studio X"}) {
        std::set<std::string> runIds;
        for (const auto& item : allItems(MenuTable::menus(app))) {
            const auto* page = item.action().asPage();
            if (!page) continue;
            // Recorded before the key is looked at, so an item without a shortcut also counts as
            // running its command.
            runIds.insert(page->id);
            EXPECT_TRUE(known.count(page->id)) << page->id;
            if (page->prefer) {
                EXPECT_TRUE(proposedCommands.count(*page->prefer)) << *page->prefer;
            }
            if (item.key().empty()) continue;
            const auto texts = shortcuts.find(page->id);
            ASSERT_NE(texts, shortcuts.end()) << item.title();
            const auto shown = MenuTable::display(item.key(), item.mods());
            EXPECT_NE(std::find(texts->second.begin(), texts->second.end(), shown),
                      texts->second.end())
                << item.title() << " shows " << shown;
        }
        // The reverse check: each command with a shortcut on the page is run by some menu item,
        // except focus-input. A preferred alternative doesn't count as run.
        std::vector<std::string> notRun;
        for (const auto& [id, texts] : shortcuts)
            if (!runIds.count(id)) notRun.push_back(id);
        EXPECT_EQ(notRun, std::vector<std::string>{"focus-input"});
    }
}

TEST(MenuTable, DisplayNamesModifiersInTheDesktopsOrder) {
    // The same four modifiers are inserted in opposite orders; the text must not depend on which
    // came first.
    KeyMods builtForward;
    for (KeyMods m : {cmd, opt, shf, ctl}) builtForward.insert(m);
    KeyMods builtBackward;
    for (KeyMods m : {ctl, shf, opt, cmd}) builtBackward.insert(m);

    struct Case {
        std::string key;
        KeyMods mods;
        std::string shown;
    } cases[] = {
        {"", cmd | shf | opt | ctl, ""},
        {"", KeyMods(), ""},
        {"q", KeyMods(), "Q"},
        {"i", cmd | shf, "Ctrl+Shift+I"},
        {",", cmd, "Ctrl+,"},
        {"\\", opt | cmd, "Ctrl+Alt+\\"},
        {"f", cmd | ctl, "Ctrl+Super+F"},
        {"x", builtForward, "Ctrl+Alt+Shift+Super+X"},
        {"x", builtBackward, "Ctrl+Alt+Shift+Super+X"},
        {"1", cmd, "Ctrl+1"},
        {"?", cmd, "Ctrl+?"},
        {"é", opt, "Alt+É"},
        {"ß", cmd, "Ctrl+SS"},  // full upper-casing, not per character
        {"ǆ", KeyMods(), "Ǆ"},
    };
    // Without a key nothing is shown, whatever the modifiers are. Upper-casing can lengthen a key,
    // as ß becomes SS.
    for (const auto& c : cases)
        EXPECT_EQ(MenuTable::display(c.key, c.mods), c.shown) << c.key << " " << c.mods.rawValue;
}

TEST(MenuTable, DisplayIgnoresTheUsersLocale) {
    UErrorCode status = U_ZERO_ERROR;
    // The default locale belongs to the whole process, so it is kept and put back for the tests
    // that follow.
    const icu::Locale before = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // In Turkish a small i upper-cases to a dotted capital. EXPECT, not ASSERT, lets the locale be
    // restored even when this fails.
    EXPECT_EQ(MenuTable::display("i", cmd), "Ctrl+I");
    icu::Locale::setDefault(before, status);
}

// Linux desktops keep Ctrl+Super (command with control) for workspaces and tiling, and the
// window rows say what they do on this desktop.
TEST(MenuTable, KeysAndWindowRowsOfThisDesktop) {
    for (const auto& item : allItems(MenuTable::menus("Nimbal"))) {
        // contains() needs both modifiers to be present, so command or control alone is still
        // allowed.
        EXPECT_FALSE(item.mods().contains(cmd | ctl)) << item.title();
        EXPECT_NE(item.title(), "Bring All to Front");
        // Whole titles are compared, so a longer one that merely includes the word would pass.
        EXPECT_NE(item.title(), "Zoom");
    }
    // The argument says whether the window is maximized now; the title names what a click would do
    // next.
    EXPECT_EQ(MenuTable::maximizeTitle(false), "Maximize");
    EXPECT_EQ(MenuTable::maximizeTitle(true), "Restore");
}

TEST(MenuTable, KeyModsSetAlgebra) {
    KeyMods m = cmd | shf;
    // Command is 1, option 2, shift 4 and control 8, so command with shift is 5.
    EXPECT_EQ(m.rawValue, 5);
    EXPECT_TRUE(m.contains(cmd));
    EXPECT_TRUE(m.contains(cmd | shf));
    EXPECT_FALSE(m.contains(cmd | opt));
    EXPECT_EQ(m & (shf | ctl), shf);
    EXPECT_EQ(m.intersection(opt), KeyMods());
    m.insert(ctl);
    EXPECT_EQ(m.rawValue, 13);
    // Removing a modifier that isn't in the set does nothing: 13 without command (1) and option
    // (2) leaves 12, shift and control.
    m.remove(cmd | opt);
    EXPECT_EQ(m, shf | ctl);
    EXPECT_EQ((opt | ctl).rawValue, 10);
    EXPECT_EQ(KeyMods(6), opt | shf);
}

TEST(MenuTable, ItemWithoutKeyCarriesNoModifiers) {
    const auto a = MenuAction::action("win.copy");
    EXPECT_EQ(MenuItemSpec("T", "", cmd | shf, a).mods(), KeyMods());
    // The modifiers are dropped on construction, so two items without a key are equal whatever was
    // passed for them.
    EXPECT_EQ(MenuItemSpec("T", "", cmd | shf, a), MenuItemSpec("T", "", KeyMods(), a));
    EXPECT_EQ(MenuItemSpec("T", "c", cmd | shf, a).mods(), cmd | shf);
    for (const auto& item : allItems(MenuTable::menus("Nimbal")))
        if (item.key().empty()) {
            EXPECT_TRUE(item.mods().isEmpty()) << item.title();
        }
}

TEST(MenuTable, MenusInOrderWithItemCounts) {
    const auto menus = MenuTable::menus("Nimbal");
    struct Case {
        std::string title;
        MenuRole role;
        // `entries` counts all rows, `items` only those that carry an action. Model has 14 and 11:
        // of the three others, one is the server status.
        std::size_t entries, items;
    } cases[] = {
        {"Nimbal", MenuRole::app, 6, 4},    {"File", MenuRole::file, 8, 6},
        {"Edit", MenuRole::edit, 8, 7},     {"View", MenuRole::view, 13, 10},
        {"Model", MenuRole::model, 14, 11}, {"Window", MenuRole::window, 4, 3},
        {"Help", MenuRole::help, 5, 4},
    };
    // Asserted, since the loop uses the same index for `cases`.
    ASSERT_EQ(menus.size(), std::size(cases));
    for (std::size_t i = 0; i < menus.size(); ++i) {
        EXPECT_EQ(menus[i].title, cases[i].title);
        EXPECT_EQ(menus[i].role, cases[i].role);
        EXPECT_EQ(menus[i].entries.size(), cases[i].entries) << cases[i].title;
        EXPECT_EQ(menus[i].items().size(), cases[i].items) << cases[i].title;
    }

    const auto& app = menuWithRole(menus, MenuRole::app);
    std::vector<std::string> titles;
    for (const auto& i : app.items()) titles.push_back(i.title());
    EXPECT_EQ(titles, (std::vector<std::string>{"About Nimbal", "Check for Updates…", "Settings…",
                                                "Quit Nimbal"}));
    // Indexes count from 0 and include separators, so a row added above this one moves it.
    EXPECT_EQ(menuWithRole(menus, MenuRole::model).entries[10], MenuEntry::serverStatus());
}

// The menu shows every row of the table, so the table itself has no separator at either end
// of a menu and none right after another.
TEST(MenuTable, SeparatorsOnlyBetweenRows) {
    for (const auto& m : MenuTable::menus("Nimbal")) {
        // front() and back() need at least one entry.
        ASSERT_FALSE(m.entries.empty()) << m.title;
        EXPECT_NE(m.entries.front().kind(), MenuEntry::Kind::separator) << m.title;
        EXPECT_NE(m.entries.back().kind(), MenuEntry::Kind::separator) << m.title;
        for (std::size_t i = 1; i < m.entries.size(); ++i)
            EXPECT_FALSE(m.entries[i].kind() == MenuEntry::Kind::separator &&
                         m.entries[i - 1].kind() == MenuEntry::Kind::separator)
                << m.title << " row " << i;
    }
}

TEST(MenuTable, SpotChecksOfItems) {
    // Kept in a variable because itemSpec() returns pointers into it.
    const auto menus = MenuTable::menus("Nimbal");
    struct Case {
        // Both numbers count from 0, and `entry` includes separators: adding a row shifts the
        // cases after it in the same menu.
        std::size_t menu, entry;
        MenuItemSpec payload;
    } cases[] = {
        {0, 1, {"Check for Updates…", "", {}, MenuAction::action("app.check-for-updates")}},
        {0, 5, {"Quit Nimbal", "q", cmd, MenuAction::action("app.quit")}},
        {1, 1, {"Attach Documents…", "d", cmd, MenuAction::page("attach")}},
        {2,
         6,
         {"Paste and Match Style", "v", cmd | opt | shf,
          MenuAction::action("win.paste-as-plain-text")}},
        {3, 7, {"Toggle Sidebar", "\\", cmd, MenuAction::page("toggle-sidebar")}},
        {3, 9, {"Toggle Inside", "i", cmd | shf, MenuAction::page("tab:inside", "toggle-inside")}},
        {3, 12, {"Reload Interface", "r", cmd | opt, MenuAction::action("app.reload")}},
        {4, 1, {"Switch Model…", "p", cmd, MenuAction::page("switch-model")}},
        {4, 13, {"Show Server", "", {}, MenuAction::page("tab:server")}},
        {4, 9, {"Server", "", {}, MenuAction::action("app.toggle-server")}},
        {5, 1, {"Maximize", "", {}, MenuAction::action("win.maximize")}},
        {3, 11, {"Enter Full Screen", "", {}, MenuAction::action("win.fullscreen")}},
        {5, 3, {"Nimbal", "0", cmd, MenuAction::action("app.show-window")}},
        {6, 0, {"Nimbal Help", "?", cmd, MenuAction::action("app.open-help")}},
        {6,
         1,
         {"Keyboard Shortcuts", "", {}, MenuAction::page("tab:settings", "settings:keyboard")}},
    };
    for (const auto& c : cases) {
        // Null for a separator or the status row, so a shifted table fails at the next line and
        // nothing is read through null.
        const auto* payload = menus.at(c.menu).entries.at(c.entry).itemSpec();
        ASSERT_NE(payload, nullptr) << c.payload.title();
        EXPECT_EQ(*payload, c.payload) << c.payload.title();
    }
    // One ellipsis character, never three full stops.
    for (const auto& item : allItems(menus))
        EXPECT_EQ(item.title().find("..."), std::string::npos) << item.title();
}

TEST(MenuTable, AppNameEntersInExactlyFivePlaces) {
    // A name that can't turn up by chance inside another title.
    const std::string app = "Qz7";
    int places = 0;
    for (const auto& m : MenuTable::menus(app)) {
        // Adds 1 when the text holds the name, however often it does. The five are the app menu's
        // title, its About and Quit rows, the Window menu's last row and the Help row.
        places += m.title.find(app) != std::string::npos;
        for (const auto& i : m.items()) places += i.title().find(app) != std::string::npos;
    }
    EXPECT_EQ(places, 5);

    const auto empty = MenuTable::menus("");
    EXPECT_EQ(empty[0].title, "");
    // The name is put in as it is, with no trimming: an empty one leaves the space beside it.
    EXPECT_EQ(empty[0].items().front().title(), "About ");
    // items() skips separators, so the row that is entry 3 in the Window menu is item 2 here.
    EXPECT_EQ(empty[5].items()[2].title(), "");
    EXPECT_EQ(empty[6].items()[0].title(), " Help");
}

TEST(MenuTable, EqualityIsStructural) {
    const auto nimbal = MenuTable::menus("Nimbal");
    EXPECT_EQ(nimbal, MenuTable::menus("Nimbal"));
    const auto other = MenuTable::menus("Other");
    ASSERT_EQ(other.size(), nimbal.size());
    std::vector<bool> differs;
    for (std::size_t i = 0; i < nimbal.size(); ++i) differs.push_back(nimbal[i] != other[i]);
    // Only the app, Window and Help menus carry the name.
    EXPECT_EQ(differs, (std::vector<bool>{true, false, false, false, false, true, true}));

    // Each pair differs in one respect: an alternative or none, two different alternatives, page
    // or GTK action under the same text, and two action names.
    const MenuAction pairs[][2] = {
        {MenuAction::page("load"), MenuAction::page("load", "toggle-inside")},
        {MenuAction::page("load", "a"), MenuAction::page("load", "b")},
        {MenuAction::page("app.about"), MenuAction::action("app.about")},
        {MenuAction::action("app.about"), MenuAction::action("app.open-help")},
    };
    for (const auto& [a, b] : pairs) {
        EXPECT_NE(a, b);
        EXPECT_EQ(a, MenuAction(a));
    }
    const MenuEntry entries[] = {MenuEntry::separator(), MenuEntry::serverStatus()};
    // Compares each with each: equal to itself and to nothing else.
    for (std::size_t i = 0; i < std::size(entries); ++i)
        for (std::size_t j = 0; j < std::size(entries); ++j)
            EXPECT_EQ(entries[i] == entries[j], i == j) << i << " " << j;
    // Two separators made apart are equal, so an entry has no identity beyond its content.
    EXPECT_EQ(MenuEntry::separator(), MenuEntry::separator());
}

// An action's name as GTK takes it: "app." or "win.", then lower-case words joined by "-".
TEST(MenuTable, ActionsAreNamedAsGtkNamesThem) {
    const auto wellFormed = [](const std::string& name) {
        // rfind from position 0 can match only at the start, which makes it a prefix test.
        const bool prefixed = name.rfind("app.", 0) == 0 || name.rfind("win.", 0) == 0;
        // A length of 4 is the bare prefix; it has to be refused here because front() and back()
        // below need a character.
        if (!prefixed || name.size() == 4) return false;
        const std::string rest = name.substr(4);
        if (rest.front() == '-' || rest.back() == '-' || rest.find("--") != std::string::npos)
            return false;
        return std::all_of(rest.begin(), rest.end(),
                           [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    };
    // Tries the checker on names that each break a rule, so it can't pass the table by accepting
    // everything.
    for (const std::string bad : {"app.", "copy:", "win.Copy", "app.-x", "app.show--all", "x.y"})
        EXPECT_FALSE(wellFormed(bad)) << bad;
    // Sets, so an action used by two rows counts once. Both prefixes have four characters, which
    // is why substr(4) strips either one.
    std::set<std::string> app, win;
    for (const auto& item : allItems(MenuTable::menus("Nimbal"))) {
        const auto* action = item.action().asAction();
        if (!action) continue;
        EXPECT_TRUE(wellFormed(action->name)) << item.title() << ": " << action->name;
        (action->name.rfind("app.", 0) == 0 ? app : win).insert(action->name.substr(4));
    }
    // Compared exactly: a new action in the table has to be added to its list here.
    EXPECT_EQ(app, (std::set<std::string>{"about", "check-for-updates", "copy-example-request",
                                          "copy-server-address", "open-help", "quit", "reload",
                                          "report-issue", "show-data-folder", "show-window",
                                          "toggle-server"}));
    EXPECT_EQ(
        win, (std::set<std::string>{"close", "copy", "cut", "fullscreen", "maximize", "minimize",
                                    "paste", "paste-as-plain-text", "redo", "select-all", "undo"}));
}

TEST(PageCommand, BuiltInCommands) {
    // Exact as well, so adding or dropping a built-in command fails until this list follows.
    EXPECT_EQ(PageCommand::builtIn(),
              (std::set<std::string>{"palette", "new-chat", "load", "eject", "switch-model",
                                     "toggle-sidebar", "toggle-inspector", "attach", "focus-input",
                                     "load-options", "stop", "tab:chat", "tab:models", "tab:inside",
                                     "tab:settings", "tab:server"}));
    // The three groups have to stay apart: a built-in command is known without the page's report,
    // while a registered one counts only when reported.
    for (const auto& id : PageCommand::builtIn()) {
        EXPECT_FALSE(registeredCommands.count(id)) << id;
        EXPECT_FALSE(proposedCommands.count(id)) << id;
    }
    // Every command with a shortcut is one the shell knows.
    for (const auto& [id, texts] : pageShortcuts())
        EXPECT_TRUE(PageCommand::builtIn().count(id) || registeredCommands.count(id)) << id;
}

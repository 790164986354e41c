#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <algorithm>

#include "ShellPolicy/MenuTable.h"

using namespace nimbal;

namespace {

constexpr KeyMods cmd = KeyMods::command;
constexpr KeyMods opt = KeyMods::option;
constexpr KeyMods shf = KeyMods::shift;
constexpr KeyMods ctl = KeyMods::control;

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
// The shortcut texts, as `MenuTable::display` renders them, that belong to each command.
const std::map<std::string, std::vector<std::string>> commandShortcuts{
    {"palette", {"⌘K"}},
    {"new-chat", {"⌘N"}},
    {"switch-model", {"⌘P"}},
    {"load", {"⌘L"}},
    {"eject", {"⌘E"}},
    {"focus-input", {"⌘/"}},
    {"attach", {"⌘D"}},
    {"toggle-sidebar", {"⌘\\"}},
    {"toggle-inspector", {"⌥⌘\\"}},
    {"tab:chat", {"⌘1"}},
    {"tab:models", {"⌘2"}},
    {"tab:server", {"⌘3"}},
    {"tab:settings", {"⌘4", "⌘,"}},
    {"tab:inside", {"⇧⌘I"}},
};

const MenuSpec& menuWithRole(const std::vector<MenuSpec>& menus, MenuRole role) {
    auto it = std::find_if(menus.begin(), menus.end(), [&](auto& m) { return m.role == role; });
    EXPECT_NE(it, menus.end());
    return *it;
}

}  // namespace

// The rules every edit of the table must keep.
TEST(MenuTable, TableKeepsItsInvariants) {
    std::set<std::string> known = PageCommand::builtIn();
    known.insert(registeredCommands.begin(), registeredCommands.end());
    const auto& shortcuts = commandShortcuts;
    for (const std::string app : {"Nimbal", "", "Studio X"}) {
        std::set<std::string> runIds;
        for (const auto& item : allItems(MenuTable::menus(app))) {
            const auto* page = item.action().asPage();
            if (!page) continue;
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
        std::vector<std::string> notRun;
        for (const auto& [id, texts] : shortcuts)
            if (!runIds.count(id)) notRun.push_back(id);
        EXPECT_EQ(notRun, std::vector<std::string>{"focus-input"});
    }
}

TEST(MenuTable, DisplayOrdersGlyphsAndUpperCases) {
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
        {"i", cmd | shf, "⇧⌘I"},
        {",", cmd, "⌘,"},
        {"\\", opt | cmd, "⌥⌘\\"},
        {"f", cmd | ctl, "⌃⌘F"},
        {"x", builtForward, "⌃⌥⇧⌘X"},
        {"x", builtBackward, "⌃⌥⇧⌘X"},
        {"1", cmd, "⌘1"},
        {"é", opt, "⌥É"},
        {"ß", cmd, "⌘SS"},  // full upper-casing, not per character
        {"ǆ", KeyMods(), "Ǆ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MenuTable::display(c.key, c.mods), c.shown) << c.key << " " << c.mods.rawValue;
}

TEST(MenuTable, DisplayIgnoresTheUsersLocale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale before = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(MenuTable::display("i", cmd), "⌘I");
    icu::Locale::setDefault(before, status);
}

TEST(MenuTable, KeyModsSetAlgebra) {
    KeyMods m = cmd | shf;
    EXPECT_EQ(m.rawValue, 5);
    EXPECT_TRUE(m.contains(cmd));
    EXPECT_TRUE(m.contains(cmd | shf));
    EXPECT_FALSE(m.contains(cmd | opt));
    EXPECT_EQ(m & (shf | ctl), shf);
    EXPECT_EQ(m.intersection(opt), KeyMods());
    m.insert(ctl);
    EXPECT_EQ(m.rawValue, 13);
    m.remove(cmd | opt);
    EXPECT_EQ(m, shf | ctl);
    EXPECT_EQ((opt | ctl).rawValue, 10);
    EXPECT_EQ(KeyMods(6), opt | shf);
}

TEST(MenuTable, ItemWithoutKeyCarriesNoModifiers) {
    const auto a = MenuAction::system("copy:");
    EXPECT_EQ(MenuItemSpec("T", "", cmd | shf, a).mods(), KeyMods());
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
        std::size_t entries, items;
    } cases[] = {
        {"Nimbal", MenuRole::app, 12, 7},   {"File", MenuRole::file, 8, 6},
        {"Edit", MenuRole::edit, 8, 7},     {"View", MenuRole::view, 13, 10},
        {"Model", MenuRole::model, 14, 11}, {"Window", MenuRole::window, 6, 4},
        {"Help", MenuRole::help, 5, 4},
    };
    ASSERT_EQ(menus.size(), std::size(cases));
    for (std::size_t i = 0; i < menus.size(); ++i) {
        EXPECT_EQ(menus[i].title, cases[i].title);
        EXPECT_EQ(menus[i].role, cases[i].role);
        EXPECT_EQ(menus[i].entries.size(), cases[i].entries) << cases[i].title;
        EXPECT_EQ(menus[i].items().size(), cases[i].items) << cases[i].title;
    }

    const auto& app = menuWithRole(menus, MenuRole::app);
    EXPECT_EQ(app.entries[5].kind(), MenuEntry::Kind::services);
    EXPECT_EQ(app.entries[5].itemSpec(), nullptr);
    std::vector<std::string> titles;
    for (const auto& i : app.items()) titles.push_back(i.title());
    EXPECT_EQ(titles,
              (std::vector<std::string>{"About Nimbal", "Check for Updates…", "Settings…",
                                        "Hide Nimbal", "Hide Others", "Show All", "Quit Nimbal"}));
    EXPECT_EQ(menuWithRole(menus, MenuRole::model).entries[10], MenuEntry::serverStatus());
}

TEST(MenuTable, SpotChecksOfItems) {
    const auto menus = MenuTable::menus("Nimbal");
    struct Case {
        std::size_t menu, entry;
        MenuItemSpec payload;
    } cases[] = {
        {0, 1, {"Check for Updates…", "", {}, MenuAction::shell(ShellAction::checkForUpdates)}},
        {0, 9, {"Show All", "", {}, MenuAction::system("unhideAllApplications:")}},
        {1, 1, {"Attach Documents…", "d", cmd, MenuAction::page("attach")}},
        {2,
         6,
         {"Paste and Match Style", "v", cmd | opt | shf, MenuAction::system("pasteAsPlainText:")}},
        {3, 7, {"Toggle Sidebar", "\\", cmd, MenuAction::page("toggle-sidebar")}},
        {3, 9, {"Toggle Inside", "i", cmd | shf, MenuAction::page("tab:inside", "toggle-inside")}},
        {3,
         12,
         {"Reload Interface", "r", cmd | opt, MenuAction::shell(ShellAction::reloadInterface)}},
        {4, 1, {"Switch Model…", "p", cmd, MenuAction::page("switch-model")}},
        {4, 13, {"Show Server", "", {}, MenuAction::page("tab:server")}},
        {5, 3, {"Nimbal", "0", cmd, MenuAction::shell(ShellAction::showMainWindow)}},
        {6, 0, {"Nimbal Help", "?", cmd, MenuAction::shell(ShellAction::openHelp)}},
        {6,
         1,
         {"Keyboard Shortcuts", "", {}, MenuAction::page("tab:settings", "settings:keyboard")}},
    };
    for (const auto& c : cases) {
        const auto* payload = menus.at(c.menu).entries.at(c.entry).itemSpec();
        ASSERT_NE(payload, nullptr) << c.payload.title();
        EXPECT_EQ(*payload, c.payload) << c.payload.title();
    }
    // One ellipsis character, never three full stops.
    for (const auto& item : allItems(menus))
        EXPECT_EQ(item.title().find("..."), std::string::npos) << item.title();
}

TEST(MenuTable, AppNameEntersInExactlySixPlaces) {
    const std::string app = "Qz7";
    int places = 0;
    for (const auto& m : MenuTable::menus(app)) {
        places += m.title.find(app) != std::string::npos;
        for (const auto& i : m.items()) places += i.title().find(app) != std::string::npos;
    }
    EXPECT_EQ(places, 6);

    const auto empty = MenuTable::menus("");
    EXPECT_EQ(empty[0].title, "");
    EXPECT_EQ(empty[0].items().front().title(), "About ");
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

    const MenuAction pairs[][2] = {
        {MenuAction::page("load"), MenuAction::page("load", "toggle-inside")},
        {MenuAction::page("load", "a"), MenuAction::page("load", "b")},
        {MenuAction::page("copy:"), MenuAction::system("copy:")},
        {MenuAction::shell(ShellAction::about), MenuAction::shell(ShellAction::openHelp)},
    };
    for (const auto& [a, b] : pairs) {
        EXPECT_NE(a, b);
        EXPECT_EQ(a, MenuAction(a));
    }
    const MenuEntry entries[] = {MenuEntry::separator(), MenuEntry::services(),
                                 MenuEntry::serverStatus()};
    for (std::size_t i = 0; i < std::size(entries); ++i)
        for (std::size_t j = 0; j < std::size(entries); ++j)
            EXPECT_EQ(entries[i] == entries[j], i == j) << i << " " << j;
    EXPECT_EQ(MenuEntry::separator(), MenuEntry::separator());
}

TEST(MenuTable, ShellActionRawValuesMatchExactly) {
    const std::string_view names[] = {
        "about",          "checkForUpdates",   "reloadInterface",    "showMainWindow",
        "toggleServer",   "copyServerAddress", "copyExampleRequest", "openHelp",
        "showDataFolder", "reportIssue",
    };
    const auto& all = allShellActions();
    ASSERT_EQ(all.size(), std::size(names));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
        EXPECT_EQ(rawValue(all[i]), names[i]);
        EXPECT_EQ(shellActionFromRaw(names[i]), all[i]);
    }
    for (std::string_view bad : {"About", "", "about ", "open-help", "ABOUT"})
        EXPECT_EQ(shellActionFromRaw(bad), std::nullopt) << bad;
}

TEST(PageCommand, BuiltInCommands) {
    EXPECT_EQ(PageCommand::builtIn(),
              (std::set<std::string>{"palette", "new-chat", "load", "eject", "switch-model",
                                     "toggle-sidebar", "toggle-inspector", "attach", "focus-input",
                                     "load-options", "stop", "tab:chat", "tab:models", "tab:inside",
                                     "tab:settings", "tab:server"}));
    for (const auto& id : PageCommand::builtIn()) {
        EXPECT_FALSE(registeredCommands.count(id)) << id;
        EXPECT_FALSE(proposedCommands.count(id)) << id;
    }
    // Every command with a shortcut is one the shell knows.
    for (const auto& [id, texts] : commandShortcuts)
        EXPECT_TRUE(PageCommand::builtIn().count(id) || registeredCommands.count(id)) << id;
}

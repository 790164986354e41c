/*
 * Drives a MainMenu on an X11 display and checks which items are enabled, what they run, how key
 * presses reach them and when the bar shows. The fixture fills the "app" and "win" groups with
 * actions that append their name to `ran`, and page commands append a "page ..." entry to the same
 * vector, so one list tells what ran and in which order. A typical test changes one input, such as
 * the page's command list, an action's enabled flag or the live server status, then reads the
 * menu's rule, the widget or both. Opening menus and pressing keys need showWindow() first.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "ShellPolicy/MenuTable.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Harness/MenuHarness.h"
#include "StudioShell/Harness/RecordingActions.h"
#include "StudioShell/Menus/KeyEquivalent.h"
#include "StudioShell/Menus/MainMenu.h"

// Last: the X11 headers define macros that clash with our names.
#include <gdk/gdkx.h>
#undef Status

namespace nimbal {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopUntil;

// The registered ids' items, and a sample of built-in ones.
const std::vector<std::string> kRegisteredTitles = {"Export Chat…", "Rename Chat…", "Delete Chat",
                                                    "Retry Last Reply", "See Inside"};
// These turn on with any page list, even an empty one. "Eject Model" also depends on the engine's
// state, so the test that loops over this list runs without a backend.
const std::vector<std::string> kBuiltInTitles = {
    "Settings…",     "New Chat",        "Attach Documents…", "Command Palette…",
    "Chat",          "Models",          "Toggle Sidebar",    "Toggle Details",
    "Toggle Inside", "Load Model",      "Switch Model…",     "Eject Model",
    "Load Options…", "Stop Generating", "Show Server",       "Keyboard Shortcuts"};

// A group holding one enabled action for every name the menu table gives this prefix, each
// recording its full name in `ran` when it runs.
GObjectPtr<GSimpleActionGroup> recordingGroup(const std::string& prefix,
                                              std::vector<std::string>& ran) {
    auto group = GObjectPtr<GSimpleActionGroup>::adopt(g_simple_action_group_new());
    for (const auto& spec : MenuTable::menus(Product::name())) {
        for (const auto& i : spec.items()) {
            const auto* named = i.action().asAction();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test: for "app", "app.about" stays and "win.copy" is skipped. The added dot keeps a
            // longer group name that starts with the same letters from matching.
            if (!named || named->name.rfind(prefix + ".", 0) != 0) continue;
            // The full name goes in here, while tests look the action up without its prefix, as in
            // "copy-server-address".
            test::addRecordingAction(G_ACTION_MAP(group.get()), named->name, ran);
        }
    }
    return group;
}

// Sets up a fresh menu for a test, with recorders and counters where the page and the actions'
// owner would be.
class MainMenuTest : public test::MenuHarness {
protected:
    // The items are built first and find their actions once the groups are inserted. A later
    // insert under the same name takes the items over, as one test below does.
    MainMenuTest() {
        menu = MainMenu::make(live);
        // The second argument is added only when there is one: "tab:inside" with "toggle-inside"
        // is recorded as "page tab:inside toggle-inside", and "new-chat" without one as "page
        // new-chat".
        menu->runPage = [this](const std::string& id, const std::optional<std::string>& prefer) {
            ran.push_back("page " + id + (prefer ? " " + *prefer : ""));
        };
        menu->askPage = [this] { ++asked; };
        // Counts the call, then lets a test change action states at the very moment the menu asks
        // for them. `onRefresh` is empty unless a test sets it, and calling an empty std::function
        // throws, hence the check.
        menu->refreshActions = [this] {
            ++refreshes;
            if (onRefresh) onRefresh();
        };
        menu->build();
        menu->insertActionGroup("app", G_ACTION_GROUP(app.get()));
        menu->insertActionGroup("win", G_ACTION_GROUP(win.get()));
    }

    // Takes the name without its group prefix. The group keeps ownership of the returned action,
    // so callers must not unref it.
    GSimpleAction* action(GSimpleActionGroup* group, const char* name) {
        return G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(group), name));
    }

    // A missing title fails the test here, but the null is still passed on. EXPECT is used because
    // gtest's ASSERT macros can't be used in a function that returns a value.
    GtkMenuItem* item(const std::string& title) {
        GtkMenuItem* found = menu->itemTitled(title);
        EXPECT_NE(found, nullptr) << title;
        return found;
    }
    // Asks the menu's rule afresh, while sensitive() reads what the widget was last set to.
    // Checking both tells a wrong rule from a row that was not updated.
    bool enabled(const std::string& title) { return menu->validateMenuItem(item(title)); }
    bool sensitive(const std::string& title) {
        return gtk_widget_get_sensitive(GTK_WIDGET(item(title)));
    }

    // A real window with the bar packed above some content, shown and mapped.
    void showWindow() {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(box), menu->menuBar(), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), gtk_drawing_area_new(), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        menu->attach(GTK_WINDOW(window));
        // Showing everything must not reveal the bar: the key tests assert right after
        // showWindow() that it is still hidden.
        gtk_widget_show_all(window);
        // press() needs the X id of the window, and a menu can't drop down from a bar whose window
        // is not mapped, so the wait belongs here.
        ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(window); }));
    }
    // Real key presses (XTest) into the window, which gets the keyboard focus first.
    void press(const std::string& keys) {
        const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
        // One xdotool call does both steps, and --sync holds the key back until the window has the
        // focus.
        test::Child key({"xdotool", "windowfocus", "--sync", std::to_string(xid), "key",
                         "--clearmodifiers", keys});
        // The main loop has to turn while xdotool works so that the window can handle its focus
        // and key events. The end of the process does not prove that the key has been handled,
        // which is why pressThenMark() sends a marker.
        ASSERT_TRUE(runMainLoopUntil([&] { return !key.running(); }));
    }
    // Presses `keys`, then Ctrl+0 ("Show Main Window", always valid) as a later event that
    // must arrive; returns what ran, the marker's own entry taken off.
    std::vector<std::string> pressThenMark(const std::string& keys) {
        // Key events arrive in the order they were sent, so once the marker has run, `keys` has
        // had its chance. That lets a test show that a key runs nothing without waiting for a
        // timeout. For "ctrl+n" `ran` becomes "page new-chat", "app.show-window", and the first
        // entry is returned.
        ran.clear();
        press(keys);
        press("ctrl+0");
        const std::string marker = "app.show-window";
        EXPECT_TRUE(runMainLoopUntil(
            [&] { return std::find(ran.begin(), ran.end(), marker) != ran.end(); }, 10s))
            << keys;
        auto out = ran;
        // The marker is taken off only at the end. If something ran after it, the marker stays in
        // the result and the caller's comparison fails.
        if (!out.empty() && out.back() == marker) out.pop_back();
        return out;
    }
    // One menu's rows as shown, "-" for a separator.
    std::vector<std::string> rowsOf(MenuRole role) {
        std::vector<std::string> rows;
        // The list has to be freed by the caller but the widgets in it do not, so g_list_free() is
        // enough. Hidden children are listed too.
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu->menu(role)));
        for (GList* c = children; c; c = c->next)
            rows.push_back(GTK_IS_SEPARATOR_MENU_ITEM(c->data)
                               ? "-"
                               : gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
        g_list_free(children);
        return rows;
    }
    // GTK shows a menu's widget when it pops up and hides it when it pops down, so visibility
    // tells whether the menu is open.
    bool open(MenuRole role) { return gtk_widget_get_visible(GTK_WIDGET(menu->menu(role))); }
    // Drops one menu down from the bar, as a click on its title would.
    void openMenu(MenuRole role) {
        // The bar is normally hidden, and its titles can only drop a menu once it is mapped, so it
        // is shown and waited for first.
        gtk_widget_show(menu->menuBar());
        ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(menu->menuBar()); }));
        // FALSE means that the mnemonic is not shared by several widgets, so the title is
        // activated rather than merely selected.
        gtk_widget_mnemonic_activate(GTK_WIDGET(menu->topItem(role)), FALSE);
        ASSERT_TRUE(runMainLoopUntil([&] { return open(role); }));
    }
    void closeMenus() {
        // Deactivating the bar closes the menu hanging from it. The wait then looks at the menus
        // by role, so the next step does not start with one still up.
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu->menuBar()));
        ASSERT_TRUE(runMainLoopUntil([&] {
            for (auto role : {MenuRole::app, MenuRole::file, MenuRole::edit, MenuRole::view,
                              MenuRole::model, MenuRole::window, MenuRole::help})
                if (open(role)) return false;
            return true;
        }));
    }

    // Members are built from top to bottom and destroyed the other way round. `ran` must stay
    // above the two groups, whose actions write into it, and the menu below them, so that it goes
    // before what it uses.
    std::vector<std::string> ran;
    GObjectPtr<GSimpleActionGroup> app = recordingGroup("app", ran);
    GObjectPtr<GSimpleActionGroup> win = recordingGroup("win", ran);
    std::shared_ptr<MainMenu> menu;
    int asked = 0;
    int refreshes = 0;
    std::function<void()> onRefresh;
    GtkWidget* window = nullptr;
};

// Walks the whole menu table, so a page item added there is covered without touching this test.
// The fixed titles are the counterpart: they run native actions and need no page.
TEST_F(MainMenuTest, BeforeThePageAnswersOnlyNativeItemsAreEnabled) {
    for (const auto& spec : MenuTable::menus(Product::name())) {
        for (const auto& i : spec.items()) {
            if (!i.action().asPage()) continue;
            EXPECT_FALSE(enabled(i.title())) << i.title();
            EXPECT_FALSE(sensitive(i.title())) << i.title();
        }
    }
    for (const std::string title : {"About Testbed", "Show Data Folder", "Report an Issue",
                                    "Testbed", "Testbed Help", "Check for Updates…"}) {
        EXPECT_TRUE(enabled(title)) << title;
        EXPECT_TRUE(sensitive(title)) << title;
    }
}

// An empty list and no list are different states. The empty one shows that the page is there,
// which enables the built-in items and leaves the registered ones off; std::nullopt turns both
// kinds off.
TEST_F(MainMenuTest, BuiltInCommandsNeedAListAndRegisteredOnesNeedTheirId) {
    menu->pageCommands(std::set<std::string>{});
    for (const auto& title : kBuiltInTitles) EXPECT_TRUE(enabled(title)) << title;
    for (const auto& title : kRegisteredTitles) EXPECT_FALSE(enabled(title)) << title;

    // The unknown id must do no harm: it matches no item, and the two known ids still take effect.
    menu->pageCommands(std::set<std::string>{"delete-chat", "retry", "no-such-command"});
    EXPECT_TRUE(enabled("Delete Chat"));
    EXPECT_TRUE(enabled("Retry Last Reply"));
    for (const std::string title : {"Export Chat…", "Rename Chat…", "See Inside"})
        EXPECT_FALSE(enabled(title)) << title;

    menu->pageCommands(std::nullopt);
    for (const auto& title : kBuiltInTitles) EXPECT_FALSE(enabled(title)) << title;
}

// A refusal takes one id out of the current list and is not remembered beyond it: sending the very
// same list again enables "Delete Chat" once more.
TEST_F(MainMenuTest, ARefusedCommandStaysDisabledUntilTheNextList) {
    const std::set<std::string> list{"delete-chat", "export-chat"};
    menu->pageCommands(list);
    menu->pageRefused("delete-chat");
    EXPECT_FALSE(enabled("Delete Chat"));
    EXPECT_TRUE(enabled("Export Chat…"));
    // A built-in id is enabled whatever the list says.
    menu->pageRefused("new-chat");
    EXPECT_TRUE(enabled("New Chat"));
    menu->pageCommands(list);
    EXPECT_TRUE(enabled("Delete Chat"));

    // With no list there is nothing to shrink, and nothing becomes enabled.
    menu->pageCommands(std::nullopt);
    menu->pageRefused("delete-chat");
    // Had the refusal left an empty list behind instead of none, the built-in items would have
    // become enabled.
    EXPECT_FALSE(menu->registered().has_value());
}

// "Eject Model" has a condition besides the page list. With no engine snapshot the list alone
// decides; an idle engine then turns the item off, and a ready one with model "m1" turns it on.
TEST_F(MainMenuTest, EjectFollowsCanEjectOnlyOnceASnapshotExists) {
    menu->pageCommands(std::set<std::string>{});
    EXPECT_TRUE(enabled("Eject Model"));  // no snapshot yet
    startBackend();
    reply("GET /api/state", R"({"status":"idle"})");
    refreshEngineAndWait();
    ASSERT_TRUE(live->engine().has_value());
    EXPECT_FALSE(enabled("Eject Model"));
    EXPECT_FALSE(sensitive("Eject Model"));  // the live observer re-validated it
    // The control case: an idle engine must not switch off the page items around it.
    EXPECT_TRUE(enabled("Load Model"));
    reply("GET /api/state", R"({"status":"ready","model":{"id":"m1"}})");
    refreshEngineAndWait();
    EXPECT_TRUE(enabled("Eject Model"));
    EXPECT_TRUE(sensitive("Eject Model"));
}

// Follows one action through disabling, removal, return and the replacement of its whole group, as
// the item has to react to all of these.
TEST_F(MainMenuTest, ActionItemsAreEnabledExactlyWhileTheirActionIs) {
    showWindow();
    openMenu(MenuRole::model);
    // An open menu follows at once.
    for (const bool on : {false, true, false}) {
        // The loop goes off, on, off, so both directions are seen and the action is left disabled
        // for the activation below.
        g_simple_action_set_enabled(action(app.get(), "copy-server-address"), on);
        EXPECT_EQ(enabled("Copy Server Address"), on);
        EXPECT_EQ(sensitive("Copy Server Address"), on);
    }
    EXPECT_TRUE(sensitive("Copy Example Request"));
    // Chosen while disabled (as a stale click could), nothing runs.
    gtk_menu_item_activate(item("Copy Server Address"));
    // gtk_menu_item_activate() emits its signal whatever the item's sensitivity, so greying the
    // row out can't be what kept this list empty.
    EXPECT_TRUE(ran.empty()) << ran.front();
    closeMenus();

    // An item whose action is missing is disabled; it comes back with its action.
    g_action_map_remove_action(G_ACTION_MAP(win.get()), "minimize");
    // No main loop turn lies between the removal and this check, so the row has to be updated
    // within the call that removes the action.
    EXPECT_FALSE(sensitive("Minimize"));
    GSimpleAction* minimize = g_simple_action_new("minimize", nullptr);
    g_action_map_add_action(G_ACTION_MAP(win.get()), G_ACTION(minimize));
    // The group took its own reference when the action was added, so the one from
    // g_simple_action_new() is given back.
    g_object_unref(minimize);
    EXPECT_TRUE(sensitive("Minimize"));
    // A group put in another's place takes over its items.
    auto other = GObjectPtr<GSimpleActionGroup>::adopt(g_simple_action_group_new());
    // The new group is empty, so items of "app" lose their actions while those of "win" keep
    // theirs.
    menu->insertActionGroup("app", G_ACTION_GROUP(other.get()));
    EXPECT_FALSE(sensitive("About Testbed"));
    EXPECT_TRUE(sensitive("Minimize"));
}

// GTK's check items emit "activate" when their mark is set by code as well as by a click. The
// check that `ran` is empty after the server went on and off shows that following the server does
// not request a switch.
TEST_F(MainMenuTest, ServerItemsFollowTheLiveServerWithoutRunningTheToggle) {
    EXPECT_FALSE(gtk_check_menu_item_get_active(menu->serverItem()));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(menu->serverLine())));

    ServerText::Status on{true};
    on.port = 8080;
    on.requests = 2;
    live->serverChanged(on);
    EXPECT_TRUE(gtk_check_menu_item_get_active(menu->serverItem()));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(menu->serverLine())));
    EXPECT_STREQ(gtk_menu_item_get_label(menu->serverLine()),
                 "Listening on 127.0.0.1:8080 \u00B7 2 requests");
    // The line is there to be read, so it is visible but can't be chosen.
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(menu->serverLine())));

    ServerText::Status off{false};
    off.enabled = false;
    live->serverChanged(off);
    EXPECT_FALSE(gtk_check_menu_item_get_active(menu->serverItem()));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(menu->serverLine())));
    EXPECT_TRUE(ran.empty()) << ran.front();

    // Choosing the item asks for the switch; the check mark keeps showing the server.
    gtk_menu_item_activate(GTK_MENU_ITEM(menu->serverItem()));
    EXPECT_EQ(ran, std::vector<std::string>{"app.toggle-server"});
    // GTK flips a check item's mark on activation. The recorded action changes no server, so the
    // menu has to put the mark back to off.
    EXPECT_FALSE(gtk_check_menu_item_get_active(menu->serverItem()));
}

TEST_F(MainMenuTest, ItemsRouteTheirActions) {
    // An empty list is enough, since both page items activated below are built-in ones.
    menu->pageCommands(std::set<std::string>{});
    for (const std::string title : {"Keyboard Shortcuts", "Toggle Inside", "About Testbed", "Copy"})
        gtk_menu_item_activate(item(title));
    EXPECT_EQ(ran,
              (std::vector<std::string>{"page tab:settings settings:keyboard",
                                        "page tab:inside toggle-inside", "app.about", "win.copy"}));
}

// Leaving entries out can bring two separators together or strand one at the end, so the remaining
// rows are compared as a whole, separators included.
TEST_F(MainMenuTest, EntriesWithoutMeaningHereAreLeftOut) {
    EXPECT_EQ(menu->itemTitled("Hide Testbed"), nullptr);
    EXPECT_EQ(menu->itemTitled("Hide Others"), nullptr);
    EXPECT_EQ(menu->itemTitled("Show All"), nullptr);
    EXPECT_EQ(menu->itemTitled("Services"), nullptr);
    // What remains of the app menu, with no doubled or trailing separators.
    std::vector<std::string> rows;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu->menu(MenuRole::app)));
    for (GList* c = children; c; c = c->next) {
        rows.push_back(GTK_IS_SEPARATOR_MENU_ITEM(c->data)
                           ? "-"
                           : gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
    }
    g_list_free(children);
    EXPECT_EQ(rows, (std::vector<std::string>{"About Testbed", "Check for Updates…", "-",
                                              "Settings…", "-", "Quit Testbed"}));
    EXPECT_EQ(rowsOf(MenuRole::window),
              (std::vector<std::string>{"Minimize", "Maximize", "-", "Testbed"}));
}

// The window's state as a window manager reports it: GTK's own handler records it first.
void reportState(GtkWidget* window, GdkWindowState state) {
    GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
    // The event owns a reference to its window, which gdk_event_free() releases, so one is added
    // here. The widget must already have a window, hence showWindow() first.
    event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    // The mask names the bit that changed, so a state of 0 reads as "no longer maximised" rather
    // than as no news.
    event->window_state.changed_mask = GDK_WINDOW_STATE_MAXIMIZED;
    event->window_state.new_window_state = state;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// One row changes its label and stays the same widget: the pointer found as "Maximize" is found
// again as "Restore", and it still runs "win.maximize".
TEST_F(MainMenuTest, TheMaximiseRowSaysRestoreWhileTheWindowIsMaximised) {
    showWindow();
    GtkMenuItem* row = item("Maximize");
    ASSERT_NE(row, nullptr);
    reportState(window, GDK_WINDOW_STATE_MAXIMIZED);
    // Makes sure that the hand-made event reached GTK's own record before the label is judged by
    // it.
    ASSERT_TRUE(gtk_window_is_maximized(GTK_WINDOW(window)));
    EXPECT_STREQ(gtk_menu_item_get_label(row), "Restore");
    EXPECT_EQ(menu->itemTitled("Restore"), row);
    gtk_menu_item_activate(row);
    EXPECT_EQ(ran, std::vector<std::string>{"win.maximize"});
    reportState(window, GdkWindowState(0));
    EXPECT_STREQ(gtk_menu_item_get_label(row), "Maximize");
}

TEST_F(MainMenuTest, OpeningFileViewAndModelAsksThePageAndModelRefreshesServerAndEngine) {
    startBackend();
    showWindow();
    struct Case {
        MenuRole role;
        int asks;
        int refreshes;
    };
    // The columns are the menu, how often the page is asked, and how often server and engine are
    // read from the host. The last one is not the fixture's `refreshes` counter, which must go up
    // by 1 for all of these menus.
    const std::vector<Case> cases = {
        {MenuRole::edit, 0, 0},  {MenuRole::file, 1, 0},   {MenuRole::view, 1, 0},
        {MenuRole::model, 1, 1}, {MenuRole::window, 0, 0}, {MenuRole::help, 0, 0},
        {MenuRole::app, 0, 0},
    };
    for (const auto& c : cases) {
        // The counters run on from case to case, so the checks compare differences.
        const int asksBefore = asked;
        const int refreshesBefore = refreshes;
        const int serverBefore = count("GET /api/openai");
        const int engineBefore = count("GET /api/state");
        openMenu(c.role);
        // openMenus() holds the open menus that asked the page. Edit, for one, is open at this
        // point and still not in it.
        EXPECT_EQ(menu->openMenus().count(menu->menu(c.role)), c.asks ? 1u : 0u);
        closeMenus();
        EXPECT_TRUE(menu->openMenus().empty());
        EXPECT_EQ(asked - asksBefore, c.asks) << static_cast<int>(c.role);
        // Every menu brings the actions' states up to date as it shows.
        EXPECT_EQ(refreshes - refreshesBefore, 1) << static_cast<int>(c.role);
        // The refreshes it started reach the host; then a later read of our own is answered,
        // so any further refresh it sent has arrived too.
        EXPECT_TRUE(runMainLoopUntil(
            [&] {
                return count("GET /api/openai") - serverBefore >= c.refreshes &&
                       count("GET /api/state") - engineBefore >= c.refreshes;
            },
            15s))
            << static_cast<int>(c.role);
        refreshEngineAndWait();
        EXPECT_EQ(count("GET /api/openai") - serverBefore, c.refreshes) << static_cast<int>(c.role);
        // The extra 1 is the read made by refreshEngineAndWait() just above: Model expects 2
        // engine reads and File expects 1. That helper adds no server read, so the line before has
        // no such term.
        EXPECT_EQ(count("GET /api/state") - engineBefore, c.refreshes + 1)
            << static_cast<int>(c.role);
    }
}

// The page may answer after the menu has dropped down, so its rows must change in place. The list
// names only "delete-chat", which enables that item and the built-in "New Chat" but not "Rename
// Chat…".
TEST_F(MainMenuTest, AnOpenMenuFollowsThePageAnswer) {
    showWindow();
    openMenu(MenuRole::file);
    EXPECT_FALSE(sensitive("New Chat"));
    menu->pageCommands(std::set<std::string>{"delete-chat"});
    EXPECT_TRUE(sensitive("New Chat"));
    EXPECT_TRUE(sensitive("Delete Chat"));
    EXPECT_FALSE(sensitive("Rename Chat…"));
    menu->pageRefused("delete-chat");
    EXPECT_FALSE(sensitive("Delete Chat"));
    closeMenus();
}

// The bar is hidden from the first key to the last, so the keys can't depend on its being shown.
// They still obey the same rules as the items: without a page list Ctrl+N runs nothing.
TEST_F(MainMenuTest, KeyEquivalentsRunOnlyWhenValidWithTheBarHidden) {
    showWindow();
    ASSERT_FALSE(gtk_widget_get_visible(menu->menuBar()));
    EXPECT_EQ(pressThenMark("ctrl+n"), std::vector<std::string>{}) << "no page list yet";

    menu->pageCommands(std::set<std::string>{});
    struct Case {
        std::string keys;
        std::string ran;
    };
    // The left side uses xdotool's key names, so "ctrl+comma" is Ctrl with the comma key. The
    // expected side is one entry, so a key that ran its command twice would fail as well.
    const std::vector<Case> cases = {
        {"ctrl+n", "page new-chat"},
        {"ctrl+comma", "page tab:settings"},
        {"ctrl+backslash", "page toggle-sidebar"},
        {"ctrl+alt+backslash", "page toggle-inspector"},
        {"ctrl+shift+i", "page tab:inside toggle-inside"},
        // The page's own shortcut that no item carries.
        {"ctrl+slash", "page focus-input"},
        {"ctrl+question", "app.open-help"},
        {"ctrl+0", "app.show-window"},
        {"ctrl+z", "win.undo"},
        {"ctrl+shift+z", "win.redo"},
        {"ctrl+alt+shift+v", "win.paste-as-plain-text"},
        {"ctrl+q", "app.quit"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pressThenMark(c.keys), std::vector<std::string>{c.ran}) << c.keys;
    // Ctrl+Super belongs to the desktop: full screen has no key equivalent of ours.
    EXPECT_EQ(pressThenMark("ctrl+super+f"), std::vector<std::string>{});
    // Disabled items keep their keys to themselves: "Reload Interface", as its owner finds
    // when asked just before the key runs.
    bool reloadPossible = false;
    // The action's flag is changed nowhere else in this test. Setting `reloadPossible` alone
    // therefore has no effect until the menu asks for a refresh, which it must do before it
    // decides on the key.
    onRefresh = [&] { g_simple_action_set_enabled(action(app.get(), "reload"), reloadPossible); };
    EXPECT_EQ(pressThenMark("ctrl+alt+r"), std::vector<std::string>{});
    reloadPossible = true;
    EXPECT_EQ(pressThenMark("ctrl+alt+r"), std::vector<std::string>{"app.reload"});
    EXPECT_FALSE(gtk_widget_get_visible(menu->menuBar()));
}

// Both keys have to start from a hidden bar, so the second round also proves that the first one
// put it away again.
TEST_F(MainMenuTest, AltAloneOrF10ShowTheBarUntilItsMenusClose) {
    showWindow();
    for (const std::string key : {"F10", "alt"}) {
        ASSERT_FALSE(gtk_widget_get_visible(menu->menuBar()));
        press(key);
        EXPECT_TRUE(runMainLoopUntil([&] { return open(MenuRole::app); }, 20s)) << key;
        EXPECT_TRUE(gtk_widget_get_visible(menu->menuBar()));
        // One Escape has to close the menu and take the bar with it.
        press("Escape");
        EXPECT_TRUE(runMainLoopUntil([&] { return !gtk_widget_get_visible(menu->menuBar()); }, 20s))
            << key;
    }
    // Alt as part of a chord does not.
    EXPECT_EQ(pressThenMark("alt+x"), std::vector<std::string>{});
    // The marker key came after Alt was released, so a bar shown by that release would be visible
    // by now.
    EXPECT_FALSE(gtk_widget_get_visible(menu->menuBar()));
}

// The stored `command` becomes Ctrl, `option` becomes Mod1 and `control` becomes Super. A capital
// letter is folded without adding Shift: "Q" with no modifiers gives the key q and mask 0. This
// covers the mapping alone; the menu may still leave a combination unused, as with Ctrl+Super+F
// above.
TEST(KeyEquivalent, MapsTheStoredKeyAndModifiers) {
    struct Case {
        std::string key;
        KeyMods mods;
        guint keyval;
        guint gdkMods;
    };
    const std::vector<Case> cases = {
        {"n", KeyMods::command, GDK_KEY_n, GDK_CONTROL_MASK},
        {",", KeyMods::command, GDK_KEY_comma, GDK_CONTROL_MASK},
        {"\\", KeyMods::command | KeyMods::option, GDK_KEY_backslash,
         GDK_CONTROL_MASK | GDK_MOD1_MASK},
        {"?", KeyMods::command, GDK_KEY_question, GDK_CONTROL_MASK},
        {"z", KeyMods::command | KeyMods::shift, GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"f", KeyMods::command | KeyMods::control, GDK_KEY_f, GDK_CONTROL_MASK | GDK_SUPER_MASK},
        {"0", KeyMods::command, GDK_KEY_0, GDK_CONTROL_MASK},
        {"Q", KeyMods(), GDK_KEY_q, 0},
    };
    for (const auto& c : cases) {
        auto k = KeyEquivalent::make(c.key, c.mods);
        ASSERT_TRUE(k.has_value()) << c.key;
        EXPECT_EQ(k->keyval, c.keyval) << c.key;
        EXPECT_EQ(static_cast<guint>(k->mods), c.gdkMods) << c.key;
    }
    // A key is a single character, so an empty string and "ab" both give no value.
    EXPECT_FALSE(KeyEquivalent::make("", KeyMods::command).has_value());
    EXPECT_FALSE(KeyEquivalent::make("ab", KeyMods::command).has_value());
}

}  // namespace
}  // namespace nimbal

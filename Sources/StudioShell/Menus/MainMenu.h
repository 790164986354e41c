#pragma once
// The application's main menu, built from the menu table: a GtkMenuBar that stays hidden until
// the user presses Alt alone or F10 (and hides again when its menus close), with key
// equivalents that work whether it shows or not. It keeps the server items in step with the
// live state and routes a chosen item: page commands to `runPage`, enabled as the page's
// command list says; every other item names an action ("app.about", "win.copy") that GTK runs
// and whose enabled state it shows. It knows nothing of the window or the page beyond those
// callbacks and the action groups it is given. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "ShellPolicy/MenuTable.h"

namespace nimbal {

class LiveState;

class MainMenu : public std::enable_shared_from_this<MainMenu> {
public:
    // Registers an observer with `live` that renders this menu while it exists.
    static std::shared_ptr<MainMenu> make(std::shared_ptr<LiveState> live);
    ~MainMenu();
    MainMenu(const MainMenu&) = delete;
    MainMenu& operator=(const MainMenu&) = delete;

    // Wired by the owner; an absent one is simply not called.
    std::function<void(const std::string& id, const std::optional<std::string>& prefer)> runPage;
    // Asks the page, asynchronously, which commands it offers; the answer comes back through
    // pageCommands.
    std::function<void()> askPage;
    // Before a menu shows and before a key equivalent runs: brings the actions' enabled
    // states up to date where their owner is not told of every change.
    std::function<void()> refreshActions;

    // Builds the menu bar (once) and returns it, hidden. This object keeps a reference.
    GtkWidget* build();
    GtkWidget* menuBar() const { return bar_.get(); }
    // The items named prefix + "." + name ("app.about") run the actions of `group` and are
    // enabled exactly while they are; held weakly. A later group of the same prefix takes
    // the place of the earlier one.
    void insertActionGroup(const char* prefix, GActionGroup* group);
    // The key equivalents; add them to the window.
    GtkAccelGroup* accelerators() const { return accel_.get(); }
    // Adds the key equivalents to `window`, takes its actions as "win" when it is an
    // application window, and lets Alt alone or F10 there open the menu bar.
    void attach(GtkWindow* window);

    void render();
    // The action of every page item.
    void run(GtkMenuItem* sender);
    void menuWillOpen(GtkMenu* menu);
    void menuDidClose(GtkMenu* menu);
    // Whether the item may run now: a page item by the page's list, an action's item while
    // its action is enabled.
    bool validateMenuItem(GtkMenuItem* item) const;
    void pageCommands(std::optional<std::set<std::string>> commands);
    void pageRefused(const std::string& id);

    // What the menu holds, for the owner and for tests.
    const std::optional<std::set<std::string>>& registered() const { return registered_; }
    GtkCheckMenuItem* serverItem() const { return serverItem_; }
    GtkMenuItem* serverLine() const { return serverLine_; }
    const std::set<GtkMenu*>& openMenus() const { return openMenus_; }
    // The submenu and the menu bar's item of one role; null before build().
    GtkMenu* menu(MenuRole role) const;
    GtkMenuItem* topItem(MenuRole role) const;
    // The first item with exactly this title, in table order; null when there is none.
    GtkMenuItem* itemTitled(const std::string& title) const;
    // Shows the menu bar and opens its first menu, as Alt or F10 do.
    void openBar();

private:
    explicit MainMenu(std::shared_ptr<LiveState> live);

    struct Top {
        MenuRole role;
        GtkMenuItem* item = nullptr;
        GtkMenu* menu = nullptr;
    };
    struct Made {
        GtkMenuItem* item = nullptr;
        std::string title;
    };

    GtkWidget* item(const MenuEntry& entry);
    void connectAccelerator(GtkWidget* item, const MenuItemSpec& spec);
    void updateMenu(GtkMenu* menu);
    void updateOpenMenus();
    void updateAll();
    void setServerState(bool on);
    // Named actions: the group that holds a full name ("app.about", with the short name put
    // in `name`), whether it is enabled now, running it, and the items' sensitivity.
    struct ActionSource;
    GActionGroup* groupFor(const std::string& fullName, std::string* name) const;
    bool actionEnabled(const std::string& fullName) const;
    void activateAction(const std::string& fullName);
    void updateActionItem(GtkMenuItem* item);
    void updateActionItems(const std::string& prefix);
    void disableActionItems(const std::string& fullName);
    struct AccelTarget;
    static gboolean accelActivated(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data);
    // A key equivalent pressed: runs the item when it validates.
    bool keyEquivalent(GtkMenuItem* item);
    // A page shortcut that no item carries: runs the page command while the page has it.
    void connectPageKey(std::string_view key, KeyMods mods, const std::string& id);
    bool pageKey(const std::string& id);
    // Chosen in an open menu (already validated there), or by its key equivalent.
    void activated(GtkMenuItem* item);
    bool keyPressed(const GdkEventKey* event);
    bool keyReleased(const GdkEventKey* event);
    void openFirstMenu();
    void barClosed();
    void showMaximized(bool maximized);

    std::shared_ptr<LiveState> live_;
    std::optional<std::set<std::string>> registered_;
    GtkCheckMenuItem* serverItem_ = nullptr;
    GtkMenuItem* serverLine_ = nullptr;
    std::set<GtkMenu*> openMenus_;

    GObjectPtr<GtkWidget> bar_;
    GObjectPtr<GtkAccelGroup> accel_;
    std::vector<Top> tops_;
    std::vector<Made> items_;
    std::vector<std::unique_ptr<ActionSource>> sources_;
    std::vector<SignalConnection> signals_;
    gulong serverActivate_ = 0;
    // Alt went down with nothing else held, and no other key or click came since.
    bool altAlone_ = false;
    // The bar was shown by the keyboard and waits for its size before opening a menu.
    bool openWhenAllocated_ = false;
};

}  // namespace nimbal

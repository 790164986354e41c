#pragma once
// The application's main menu, built from the menu table: a GtkMenuBar that stays hidden until
// the user presses Alt alone or F10 (and hides again when its menus close), with key
// equivalents that work whether it shows or not. It decides which items are enabled, keeps the
// server items in step with the live state, and routes a chosen item: page commands to
// `runPage`, native actions to `perform`, standard selectors to `system`. It knows nothing of
// the window or the page beyond those callbacks. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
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
    std::function<void(ShellAction)> perform;
    // Asks the page, asynchronously, which commands it offers; the answer comes back through
    // pageCommands.
    std::function<void()> askPage;
    std::function<bool()> canCheckForUpdates = [] { return true; };
    // The standard selectors ("copy:", "performClose:", "terminate:", ...).
    std::function<void(const std::string& selector)> system;

    // Builds the menu bar (once) and returns it, hidden. This object keeps a reference.
    GtkWidget* build();
    GtkWidget* menuBar() const { return bar_.get(); }
    // The key equivalents; add them to the window.
    GtkAccelGroup* accelerators() const { return accel_.get(); }
    // Adds the key equivalents to `window` and lets Alt alone or F10 there open the menu bar.
    void attach(GtkWindow* window);

    void render();
    // The action of every page and shell item.
    void run(GtkMenuItem* sender);
    void menuWillOpen(GtkMenu* menu);
    void menuDidClose(GtkMenu* menu);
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
    struct AccelTarget;
    static gboolean accelActivated(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data);
    // A key equivalent pressed: runs the item when it validates.
    bool keyEquivalent(GtkMenuItem* item);
    // Chosen in an open menu (already validated there).
    void activated(GtkMenuItem* item);
    // A system item's selector to `system`, any other to run().
    void dispatch(GtkMenuItem* item);
    bool keyPressed(const GdkEventKey* event);
    bool keyReleased(const GdkEventKey* event);
    void openFirstMenu();
    void barClosed();

    std::shared_ptr<LiveState> live_;
    std::optional<std::set<std::string>> registered_;
    GtkCheckMenuItem* serverItem_ = nullptr;
    GtkMenuItem* serverLine_ = nullptr;
    std::set<GtkMenu*> openMenus_;

    GObjectPtr<GtkWidget> bar_;
    GObjectPtr<GtkAccelGroup> accel_;
    std::vector<Top> tops_;
    std::vector<Made> items_;
    std::vector<SignalConnection> signals_;
    gulong serverActivate_ = 0;
    // Alt went down with nothing else held, and no other key or click came since.
    bool altAlone_ = false;
    // The bar was shown by the keyboard and waits for its size before opening a menu.
    bool openWhenAllocated_ = false;
};

}  // namespace nimbal

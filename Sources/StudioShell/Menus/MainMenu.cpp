#include "StudioShell/Menus/MainMenu.h"

#include <string_view>

#include "GLibBase/MainThread.h"
#include "ShellPolicy/StatusSummary.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Menus/KeyEquivalent.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

namespace {

// A page item's action, owned by the item ("represented object").
constexpr const char* kActionKey = "nimbal-menu-action";
// The action's full name ("app.about") on the item of a named action.
constexpr const char* kNameKey = "nimbal-menu-action-name";
constexpr const char* kServerAction = "app.toggle-server";
constexpr const char* kMaximizeAction = "win.maximize";

const MenuAction* actionOf(GtkMenuItem* item) {
    return item ? static_cast<const MenuAction*>(g_object_get_data(G_OBJECT(item), kActionKey))
                : nullptr;
}

const char* actionNameOf(GtkMenuItem* item) {
    return item ? static_cast<const char*>(g_object_get_data(G_OBJECT(item), kNameKey)) : nullptr;
}

// The page's own shortcuts that no menu item carries. Inside the shell the page leaves every
// shortcut to the menus, so the shell owns these too; left to the web view, its editing keys
// would take them (Ctrl+/ selects the whole page there).
struct PageKey {
    const char* key;
    KeyMods mods;
    const char* id;
};
const PageKey kPageKeys[] = {
    {"/", KeyMods::command, "focus-input"},
};

bool tracksOpening(MenuRole role) {
    return role == MenuRole::file || role == MenuRole::view || role == MenuRole::model;
}

}  // namespace

// One group of actions the items reach by prefix; held weakly, as its owner outlives the
// menu's use of it or takes it away.
struct MainMenu::ActionSource {
    MainMenu* menu;
    std::string prefix;
    GWeakRef group;
    // Its handlers on the group, ended with it.
    std::vector<SignalConnection> signals;

    ActionSource(MainMenu* m, std::string p, GActionGroup* g) : menu(m), prefix(std::move(p)) {
        g_weak_ref_init(&group, g);
    }
    ~ActionSource() { g_weak_ref_clear(&group); }
    ActionSource(const ActionSource&) = delete;
    ActionSource& operator=(const ActionSource&) = delete;
};

// What an accelerator's closure carries: the menu weakly, and the item it stands for, or
// the page command of a page shortcut without an item.
struct MainMenu::AccelTarget {
    std::weak_ptr<MainMenu> menu;
    GtkMenuItem* item;
    std::string pageId;
};

std::shared_ptr<MainMenu> MainMenu::make(std::shared_ptr<LiveState> live) {
    assertMainThread();
    std::shared_ptr<MainMenu> menu(new MainMenu(live));
    live->observe(weakly(menu, [](MainMenu& m) { m.render(); }));
    return menu;
}

MainMenu::MainMenu(std::shared_ptr<LiveState> live) : live_(std::move(live)) {}

MainMenu::~MainMenu() {
    // Handlers first, so tearing the widgets down calls nothing of ours.
    signals_.clear();
    sources_.clear();
    if (bar_) gtk_widget_destroy(bar_.get());
}

GtkMenu* MainMenu::menu(MenuRole role) const {
    for (const auto& top : tops_)
        if (top.role == role) return top.menu;
    return nullptr;
}

GtkMenuItem* MainMenu::topItem(MenuRole role) const {
    for (const auto& top : tops_)
        if (top.role == role) return top.item;
    return nullptr;
}

GtkMenuItem* MainMenu::itemTitled(const std::string& title) const {
    for (const auto& made : items_)
        if (made.title == title) return made.item;
    return nullptr;
}

GtkWidget* MainMenu::build() {
    assertMainThread();
    if (bar_) return bar_.get();
    bar_ = GObjectPtr<GtkWidget>::retain(gtk_menu_bar_new());
    accel_ = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
    // Hidden until asked for, also when the window around it shows all its children.
    gtk_widget_set_no_show_all(bar_.get(), TRUE);

    for (const auto& spec : MenuTable::menus(Product::name())) {
        GtkWidget* submenu = gtk_menu_new();
        for (const auto& entry : spec.entries)
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item(entry));

        const MenuRole role = spec.role;
        auto opened = +[](GtkWidget* m, gpointer self) {
            auto* menu = static_cast<MainMenu*>(self);
            for (const auto& top : menu->tops_) {
                if (top.menu != GTK_MENU(m)) continue;
                if (menu->refreshActions) menu->refreshActions();
                if (tracksOpening(top.role))
                    menu->menuWillOpen(top.menu);
                else
                    menu->updateMenu(top.menu);
            }
        };
        auto closed = +[](GtkWidget* m, gpointer self) {
            static_cast<MainMenu*>(self)->menuDidClose(GTK_MENU(m));
        };
        signals_.emplace_back(submenu, g_signal_connect(submenu, "show", G_CALLBACK(opened), this));
        signals_.emplace_back(submenu, g_signal_connect(submenu, "hide", G_CALLBACK(closed), this));

        GtkWidget* top = gtk_menu_item_new_with_label(spec.title.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
        gtk_widget_show(top);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar_.get()), top);
        tops_.push_back({role, GTK_MENU_ITEM(top), GTK_MENU(submenu)});
    }

    for (const PageKey& pageKey : kPageKeys) connectPageKey(pageKey.key, pageKey.mods, pageKey.id);

    signals_.emplace_back(
        bar_.get(),
        g_signal_connect(bar_.get(), "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer self) {
                             static_cast<MainMenu*>(self)->barClosed();
                         }),
                         this));
    signals_.emplace_back(
        bar_.get(),
        g_signal_connect(bar_.get(), "size-allocate",
                         G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                             auto* menu = static_cast<MainMenu*>(self);
                             if (!menu->openWhenAllocated_) return;
                             menu->openWhenAllocated_ = false;
                             // Not inside the layout pass itself.
                             MainQueue::post(weakly(menu->shared_from_this(),
                                                    [](MainMenu& m) { m.openFirstMenu(); }));
                         }),
                         this));
    render();
    return bar_.get();
}

GtkWidget* MainMenu::item(const MenuEntry& entry) {
    switch (entry.kind()) {
        case MenuEntry::Kind::separator: {
            GtkWidget* sep = gtk_separator_menu_item_new();
            gtk_widget_show(sep);
            return sep;
        }
        case MenuEntry::Kind::serverStatus: {
            // Indented under "Server", never enabled, shown only when it has a text.
            GtkWidget* row = gtk_menu_item_new_with_label("");
            gtk_widget_set_margin_start(gtk_bin_get_child(GTK_BIN(row)), 16);
            gtk_widget_set_sensitive(row, FALSE);
            gtk_widget_set_no_show_all(row, TRUE);
            serverLine_ = GTK_MENU_ITEM(row);
            return row;
        }
        case MenuEntry::Kind::item:
            break;
    }
    const MenuItemSpec& spec = *entry.itemSpec();
    const MenuAction& action = spec.action();
    const auto* named = action.asAction();
    const bool isServer = named && named->name == kServerAction;

    GtkWidget* widget = isServer ? gtk_check_menu_item_new_with_label(spec.title().c_str())
                                 : gtk_menu_item_new_with_label(spec.title().c_str());
    gtk_widget_show(widget);
    if (named) {
        g_object_set_data_full(G_OBJECT(widget), kNameKey, g_strdup(named->name.c_str()), g_free);
    } else {
        g_object_set_data_full(
            G_OBJECT(widget), kActionKey, new MenuAction(action),
            +[](gpointer p) { delete static_cast<MenuAction*>(p); });
    }
    const gulong id =
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                             static_cast<MainMenu*>(self)->activated(item);
                         }),
                         this);
    signals_.emplace_back(widget, id);
    if (isServer) {
        serverItem_ = GTK_CHECK_MENU_ITEM(widget);
        serverActivate_ = id;
    }
    connectAccelerator(widget, spec);
    items_.push_back({GTK_MENU_ITEM(widget), spec.title()});
    if (named) updateActionItem(GTK_MENU_ITEM(widget));
    return widget;
}

gboolean MainMenu::accelActivated(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* target = static_cast<AccelTarget*>(data);
    auto menu = target->menu.lock();
    if (!menu) return FALSE;
    // A disabled item leaves the key to the window and the page, as an absent one would.
    return target->item ? menu->keyEquivalent(target->item) : menu->pageKey(target->pageId);
}

void MainMenu::connectPageKey(std::string_view key, KeyMods mods, const std::string& id) {
    auto equivalent = KeyEquivalent::make(key, mods);
    if (!equivalent) return;
    GClosure* closure = g_cclosure_new(
        G_CALLBACK(accelActivated), new AccelTarget{weak_from_this(), nullptr, id},
        +[](gpointer data, GClosure*) { delete static_cast<AccelTarget*>(data); });
    gtk_accel_group_connect(accel_.get(), equivalent->keyval, equivalent->mods, GtkAccelFlags(0),
                            closure);
}

bool MainMenu::pageKey(const std::string& id) {
    // As a built-in page item is enabled: once the page has said which commands it has.
    if (!registered_ || !(PageCommand::builtIn().count(id) || registered_->count(id))) return false;
    if (runPage) runPage(id, std::nullopt);
    return true;
}

void MainMenu::connectAccelerator(GtkWidget* widget, const MenuItemSpec& spec) {
    auto key = KeyEquivalent::make(spec.key(), spec.mods());
    if (!key) return;
    // Our own closure rather than the item's: GTK would refuse it while the bar is hidden,
    // and this way the key is checked exactly as the menu checks its items.
    GClosure* closure = g_cclosure_new(
        G_CALLBACK(accelActivated), new AccelTarget{weak_from_this(), GTK_MENU_ITEM(widget), {}},
        +[](gpointer data, GClosure*) { delete static_cast<AccelTarget*>(data); });
    gtk_accel_group_connect(accel_.get(), key->keyval, key->mods, GTK_ACCEL_VISIBLE, closure);
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_ACCEL_LABEL(label))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key->keyval, key->mods);
}

void MainMenu::activated(GtkMenuItem* item) {
    if (GTK_MENU_ITEM(serverItem_) == item) {
        // GTK has already flipped the check; it shows the server's state, not the click.
        setServerState(ServerText::isOn(live_->server()));
    }
    if (const char* name = actionNameOf(item)) {
        activateAction(name);
        return;
    }
    run(item);
}

bool MainMenu::keyEquivalent(GtkMenuItem* item) {
    if (refreshActions) refreshActions();
    if (!validateMenuItem(item)) return false;
    gtk_menu_item_activate(item);
    return true;
}

void MainMenu::run(GtkMenuItem* sender) {
    assertMainThread();
    const MenuAction* action = actionOf(sender);
    if (!action) return;
    if (const auto* page = action->asPage()) {
        if (runPage) runPage(page->id, page->prefer);
    }
}

void MainMenu::setServerState(bool on) {
    if (!serverItem_) return;
    g_signal_handler_block(serverItem_, serverActivate_);
    gtk_check_menu_item_set_active(serverItem_, on);
    g_signal_handler_unblock(serverItem_, serverActivate_);
}

void MainMenu::render() {
    assertMainThread();
    setServerState(ServerText::isOn(live_->server()));
    if (serverLine_) {
        const auto line = ServerText::statusLine(live_->server());
        gtk_menu_item_set_label(serverLine_, line ? line->c_str() : "");
        gtk_widget_set_visible(GTK_WIDGET(serverLine_), line.has_value());
    }
    updateAll();
}

void MainMenu::menuWillOpen(GtkMenu* menu) {
    assertMainThread();
    openMenus_.insert(menu);
    updateMenu(menu);
    if (askPage) askPage();
    if (serverItem_ && gtk_widget_get_parent(GTK_WIDGET(serverItem_)) == GTK_WIDGET(menu)) {
        if (live_->hasBackend()) live_->refreshServer();
        if (live_->hasBackend()) live_->refreshEngine();
    }
}

void MainMenu::menuDidClose(GtkMenu* menu) {
    assertMainThread();
    openMenus_.erase(menu);
}

bool MainMenu::validateMenuItem(GtkMenuItem* item) const {
    assertMainThread();
    if (const char* name = actionNameOf(item)) return actionEnabled(name);
    const MenuAction* action = actionOf(item);
    if (!action) return true;
    if (const auto* page = action->asPage()) {
        if (!registered_) return false;
        if (page->id == "eject" && live_->engine() && !StatusSummary::canEject(live_->engine()))
            return false;
        if (PageCommand::builtIn().count(page->id)) return true;
        return registered_->count(page->id) > 0;
    }
    return true;
}

void MainMenu::pageCommands(std::optional<std::set<std::string>> commands) {
    assertMainThread();
    registered_ = std::move(commands);
    updateOpenMenus();
}

void MainMenu::pageRefused(const std::string& id) {
    assertMainThread();
    if (registered_) registered_->erase(id);
    updateOpenMenus();
}

void MainMenu::updateMenu(GtkMenu* menu) {
    for (const auto& made : items_) {
        if (gtk_widget_get_parent(GTK_WIDGET(made.item)) != GTK_WIDGET(menu)) continue;
        // Only page items are ours to enable (GTK enables the others from their actions); the
        // status row stays disabled.
        if (actionOf(made.item))
            gtk_widget_set_sensitive(GTK_WIDGET(made.item), validateMenuItem(made.item));
    }
}

void MainMenu::updateOpenMenus() {
    // Closed menus are brought up to date as they open; key equivalents check on their own.
    for (GtkMenu* menu : openMenus_) updateMenu(menu);
}

void MainMenu::updateAll() {
    for (const auto& top : tops_) updateMenu(top.menu);
}

GActionGroup* MainMenu::groupFor(const std::string& fullName, std::string* name) const {
    const auto dot = fullName.find('.');
    if (dot == std::string::npos) return nullptr;
    const std::string prefix = fullName.substr(0, dot);
    for (const auto& source : sources_) {
        if (source->prefix != prefix) continue;
        auto* group = static_cast<GActionGroup*>(g_weak_ref_get(&source->group));
        if (!group) return nullptr;
        *name = fullName.substr(dot + 1);
        // The source's owner keeps it; the menu only borrows it for this call.
        g_object_unref(group);
        return group;
    }
    return nullptr;
}

bool MainMenu::actionEnabled(const std::string& fullName) const {
    std::string name;
    GActionGroup* group = groupFor(fullName, &name);
    return group && g_action_group_has_action(group, name.c_str()) &&
           g_action_group_get_action_enabled(group, name.c_str());
}

void MainMenu::activateAction(const std::string& fullName) {
    std::string name;
    GActionGroup* group = groupFor(fullName, &name);
    if (group && actionEnabled(fullName))
        g_action_group_activate_action(group, name.c_str(), nullptr);
}

void MainMenu::updateActionItem(GtkMenuItem* item) {
    if (const char* name = actionNameOf(item))
        gtk_widget_set_sensitive(GTK_WIDGET(item), actionEnabled(name));
}

void MainMenu::updateActionItems(const std::string& prefix) {
    const std::string start = prefix + ".";
    for (const auto& made : items_) {
        const char* name = actionNameOf(made.item);
        if (name && std::string_view(name).substr(0, start.size()) == start)
            updateActionItem(made.item);
    }
}

void MainMenu::disableActionItems(const std::string& fullName) {
    for (const auto& made : items_)
        if (const char* name = actionNameOf(made.item); name && name == fullName)
            gtk_widget_set_sensitive(GTK_WIDGET(made.item), FALSE);
}

void MainMenu::insertActionGroup(const char* prefix, GActionGroup* group) {
    std::erase_if(sources_, [&](const auto& source) { return source->prefix == prefix; });
    auto& source = sources_.emplace_back(std::make_unique<ActionSource>(this, prefix, group));
    // Every change of an action's presence or enabled state reaches its items at once, so an
    // open menu shows it.
    auto added = +[](GActionGroup*, const gchar*, gpointer data) {
        auto* s = static_cast<ActionSource*>(data);
        s->menu->updateActionItems(s->prefix);
    };
    // Told while the action is still there: its items go disabled here.
    auto removed = +[](GActionGroup*, const gchar* name, gpointer data) {
        auto* s = static_cast<ActionSource*>(data);
        s->menu->disableActionItems(s->prefix + "." + name);
    };
    auto enabledChanged = +[](GActionGroup*, const gchar*, gboolean, gpointer data) {
        auto* s = static_cast<ActionSource*>(data);
        s->menu->updateActionItems(s->prefix);
    };
    source->signals.emplace_back(
        group, g_signal_connect(group, "action-added", G_CALLBACK(added), source.get()));
    source->signals.emplace_back(
        group, g_signal_connect(group, "action-removed", G_CALLBACK(removed), source.get()));
    source->signals.emplace_back(group, g_signal_connect(group, "action-enabled-changed",
                                                         G_CALLBACK(enabledChanged), source.get()));
    updateActionItems(prefix);
}

void MainMenu::attach(GtkWindow* window) {
    assertMainThread();
    if (!bar_) build();
    // An application window's own actions are its "win." ones.
    if (G_IS_ACTION_GROUP(window)) insertActionGroup("win", G_ACTION_GROUP(window));
    gtk_window_add_accel_group(window, accel_.get());
    auto pressed = +[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
        return static_cast<MainMenu*>(self)->keyPressed(event);
    };
    auto released = +[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
        return static_cast<MainMenu*>(self)->keyReleased(event);
    };
    auto clicked = +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
        static_cast<MainMenu*>(self)->altAlone_ = false;
        return FALSE;
    };
    signals_.emplace_back(window,
                          g_signal_connect(window, "key-press-event", G_CALLBACK(pressed), this));
    signals_.emplace_back(
        window, g_signal_connect(window, "key-release-event", G_CALLBACK(released), this));
    signals_.emplace_back(
        window, g_signal_connect(window, "button-press-event", G_CALLBACK(clicked), this));
    // The maximise toggle's row says what it will do: Maximize, or Restore while maximised.
    auto stateChanged = +[](GtkWidget* w, GdkEventWindowState*, gpointer self) -> gboolean {
        static_cast<MainMenu*>(self)->showMaximized(gtk_window_is_maximized(GTK_WINDOW(w)));
        return FALSE;
    };
    signals_.emplace_back(window, g_signal_connect_after(window, "window-state-event",
                                                         G_CALLBACK(stateChanged), this));
    showMaximized(gtk_window_is_maximized(window));
}

void MainMenu::showMaximized(bool maximized) {
    const std::string title = MenuTable::maximizeTitle(maximized);
    for (auto& made : items_) {
        const char* name = actionNameOf(made.item);
        if (!name || std::string_view(name) != kMaximizeAction) continue;
        gtk_menu_item_set_label(made.item, title.c_str());
        made.title = title;
    }
}

namespace {

bool isAlt(guint keyval) {
    return keyval == GDK_KEY_Alt_L || keyval == GDK_KEY_Alt_R;
}

GdkModifierType heldModifiers(const GdkEventKey* event) {
    return GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
}

}  // namespace

bool MainMenu::keyPressed(const GdkEventKey* event) {
    if (isAlt(event->keyval)) {
        altAlone_ = heldModifiers(event) == 0;
        return false;
    }
    altAlone_ = false;
    if (event->keyval == GDK_KEY_F10 && heldModifiers(event) == 0 &&
        !gtk_widget_get_visible(bar_.get())) {
        openBar();
        return true;
    }
    return false;
}

bool MainMenu::keyReleased(const GdkEventKey* event) {
    if (isAlt(event->keyval) && altAlone_) {
        altAlone_ = false;
        if (!gtk_widget_get_visible(bar_.get())) openBar();
    }
    return false;
}

void MainMenu::openBar() {
    assertMainThread();
    if (!bar_ || tops_.empty()) return;
    if (gtk_widget_get_visible(bar_.get()) && gtk_widget_get_mapped(bar_.get())) {
        openFirstMenu();
        return;
    }
    // Its menus can be placed only once the bar has a place of its own.
    openWhenAllocated_ = true;
    gtk_widget_show(bar_.get());
}

void MainMenu::openFirstMenu() {
    if (tops_.empty() || !gtk_widget_get_mapped(bar_.get())) return;
    // As a mnemonic would: keyboard navigation, the first menu dropped down.
    gtk_widget_mnemonic_activate(GTK_WIDGET(tops_.front().item), FALSE);
}

void MainMenu::barClosed() {
    openWhenAllocated_ = false;
    gtk_widget_hide(bar_.get());
}

}  // namespace nimbal

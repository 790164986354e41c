/*
 * Shows the application's state as a status item with a dbusmenu, and turns clicks in that menu
 * into engine, server and update actions. make() builds the fixed rows once and observes the live
 * state; from then on a change leads to render(), which computes the whole view afresh and writes
 * only what differs. Opening the menu asks the live state for fresh data, which comes back through
 * the same observer. Clicks arrive in activated(), which finds their meaning by item pointer in
 * switchIds_, showAllItem_ and items_. install() and uninstall() add and remove only the panel
 * item: the menu and its rows last as long as the controller, and without an item the mark stays
 * idle and nothing is drawn.
 */
#include "StudioShell/StatusItem/StatusBarController.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "GLibBase/MainThread.h"
#include "ModelNames/ModelNames.h"
#include "ShellPolicy/ShellRules.h"
#include "ShellPolicy/StatusSummary.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/StatusItem/DesktopLook.h"
#include "StudioShell/StatusItem/StatusNotifierItem.h"
#include "StudioShell/platform/Clipboard.h"
#include "StudioShell/platform/RepeatingTimer.h"
#include "StudioShell/platform/SystemLog.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

namespace {

using StatusMenu::Row;

// dbusmenu labels take "_" as the mnemonic mark; model names keep theirs.
std::string menuLabel(const std::string& text) {
    // Doubling the mark makes a host show it literally: "my_model" goes out as "my__model" and
    // reads "my_model" again in the menu.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// A themed icon name for the row's symbol, or null for no icon, on which apply() removes the icon
// property.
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

// Sets a string property only when it changes, so an unchanged render sends nothing.
void setText(DbusmenuMenuitem* item, const char* property, const std::string& value) {
    // Null when the property was never set, so the first value is written even if it is empty. The
    // string belongs to the item and is not freed here.
    const char* old = dbusmenu_menuitem_property_get(item, property);
    if (old && value == old) return;
    dbusmenu_menuitem_property_set(item, property, value.c_str());
}

// Sets a boolean property when it differs or when the item does not carry it yet; the first call
// therefore writes the flag whatever its value.
void setFlag(DbusmenuMenuitem* item, const char* property, bool value) {
    // Both flags default to true in the protocol.
    if (dbusmenu_menuitem_property_exist(item, property) &&
        dbusmenu_menuitem_property_get_bool(item, property) == value)
        return;
    dbusmenu_menuitem_property_set_bool(item, property, value);
}

// Adds a new last child and returns it as a borrowed pointer: it is good only while the parent
// holds the item, so whoever stores it must forget it before the parent lets go.
DbusmenuMenuitem* appendItem(DbusmenuMenuitem* parent) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_child_append(parent, item);
    g_object_unref(item);  // the parent holds it
    return item;
}

}  // namespace

// The only way to a working controller. Setting up takes place here and not in the constructor
// because updateMark() calls shared_from_this(), which needs a shared_ptr that already owns the
// object. build() comes before the observer and the first render, since render() writes to the
// rows in items_.
std::shared_ptr<StatusBarController> StatusBarController::make(std::shared_ptr<LiveState> live,
                                                               std::unique_ptr<ModelNames> names,
                                                               UpdateHooks updates) {
    assertMainThread();
    auto self = std::shared_ptr<StatusBarController>(
        new StatusBarController(std::move(live), std::move(names), std::move(updates)));
    self->build();
    self->live_->observe(weakly(self, [](StatusBarController& c) { c.render(); }));
    self->look_ = std::make_unique<DesktopLook>(weakly(self, [](StatusBarController& c) {
        // The tone may have changed too: the next picture is looked up afresh.
        c.updateMark();
    }));
    self->render();
    return self;
}

StatusBarController::StatusBarController(std::shared_ptr<LiveState> live,
                                         std::unique_ptr<ModelNames> names, UpdateHooks updates)
    : live_(std::move(live)), names_(std::move(names)), updates_(std::move(updates)) {}

// The menu's signal handlers carry this object as a bare pointer, so their connections must be
// gone before the members they use are.
StatusBarController::~StatusBarController() {
    // Handlers first, then the timers and the item, while the menu still exists.
    signals_.clear();
    switchSignals_.clear();
    markTimer_.reset();
    pollTimer_.reset();
    openTimer_.reset();
    item_.reset();
}

// Without a name table the fallback works from the name alone and the quantisation is not used.
std::string StatusBarController::shortName(const std::string& name,
                                           const std::optional<std::string>& quant) {
    return names_ ? names_->shortName(name, quant) : ModelNames::fallback(name);
}

// Asks the hook on every call, so nothing here keeps a stale offer; without a hook a default one
// stands in and callers need no check of their own.
UpdateOffer StatusBarController::offer() const {
    return updates_.offer ? updates_.offer() : UpdateOffer{};
}

// Creates the root, which has id 0 in the dbusmenu protocol, and one item for each row in the
// order StatusMenu::rows gives. Rows that render() never applies, such as open, showServer and
// quit, keep the title they get here for good; the others are overwritten at the first render.
void StatusBarController::build() {
    menu_ = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new_with_id(0));
    DbusmenuMenuitem* root = menu_.get();
    // The handlers capture nothing, so the unary plus can turn each into the plain function
    // pointer GObject needs; the controller travels in the data argument.
    auto event = +[](DbusmenuMenuitem* item, gchar* name, GVariant*, guint, gpointer data) {
        auto* self = static_cast<StatusBarController*>(data);
        if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_OPENED) == 0)
            self->menuWillOpen(item);
        else if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_CLOSED) == 0)
            self->menuDidClose(item);
        // FALSE reports the event as not handled here, leaving it to any further handling.
        return FALSE;
    };
    // A host asks for a menu before it shows it; for the switch submenu that is the moment to
    // build its rows.
    auto aboutToShow = +[](DbusmenuMenuitem* item, gpointer data) {
        // Being asked for the switch submenu only builds its rows; switchMenuOpen_ waits for the
        // opened event. For the root, asking already counts as opening.
        auto* self = static_cast<StatusBarController*>(data);
        if (item == self->switchItem_)
            self->buildSwitchMenu();
        else
            self->menuWillOpen(item);
        return FALSE;
    };
    auto activated = +[](DbusmenuMenuitem* item, guint, gpointer data) {
        static_cast<StatusBarController*>(data)->activated(item);
    };

    for (const auto& spec : StatusMenu::rows(Product::name())) {
        DbusmenuMenuitem* item = appendItem(root);
        // Separators are recorded too, because render() shows and hides updateSeparator by this
        // entry.
        items_[spec.row] = item;
        if (spec.separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                           DBUSMENU_CLIENT_TYPES_SEPARATOR);
            continue;
        }
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                       menuLabel(spec.title).c_str());
        if (spec.fixedDisabled)
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
        // The toggle type makes this row a check box. It is set once; apply() later changes only
        // the state.
        if (spec.row == Row::server) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                           DBUSMENU_MENUITEM_TOGGLE_CHECK);
            dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                               DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        if (spec.row == Row::quit) {
            // A shortcut is a list of chords, each a list of key names, hence "aas"; here it holds
            // the single chord Control plus quitKey. The length 2 leaves the closing null out, and
            // the variant copies the strings, so the locals may go.
            GVariantBuilder keys;
            g_variant_builder_init(&keys, G_VARIANT_TYPE("aas"));
            const std::string key(StatusMenu::quitKey);
            const char* chord[] = {DBUSMENU_MENUITEM_SHORTCUT_CONTROL, key.c_str(), nullptr};
            g_variant_builder_add_value(&keys, g_variant_new_strv(chord, 2));
            dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                                   g_variant_builder_end(&keys));
        }
        if (spec.row == Row::switchModel) {
            // This row opens a submenu instead of doing something, so it gets the opening signals
            // and skips the activation handler below.
            switchItem_ = item;
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                           DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
            signals_.emplace_back(item, g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_EVENT,
                                                         G_CALLBACK(event), this));
            signals_.emplace_back(item,
                                  g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                                                   G_CALLBACK(aboutToShow), this));
            continue;
        }
        signals_.emplace_back(item, g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                                     G_CALLBACK(activated), this));
    }
    signals_.emplace_back(
        root, g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(event), this));
    signals_.emplace_back(root, g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                                                 G_CALLBACK(aboutToShow), this));
}

// Puts the item on the panel; a second call does nothing while one is there. If the bus cannot be
// reached, bus_ stays empty and the next call tries again. The closing render() is needed because
// earlier ones had no item to give the text and the picture to.
void StatusBarController::install() {
    assertMainThread();
    if (item_) return;
    if (!bus_) {
        GError* error = nullptr;
        bus_ =
            GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!bus_) {
            SystemLog::write(std::string("[shell] no session bus for the status item: ") +
                             error->message);
            g_clear_error(&error);
            return;
        }
    }
    // The menu is exported once and stays; only the item comes and goes.
    if (!server_) {
        server_ = GObjectPtr<DbusmenuServer>::adopt(dbusmenu_server_new(menuPath));
        dbusmenu_server_set_root(server_.get(), menu_.get());
    }
    const std::string id = Bundle::main().identifier().value_or(Product::name());
    item_ =
        std::make_unique<StatusNotifierItem>(bus_.get(), id, Product::name(), menuPath,
                                             weakly(shared_from_this(), [](StatusBarController& c) {
                                                 if (c.openWindow) c.openWindow();
                                             }));
    render();
}

void StatusBarController::uninstall() {
    // The item leaves item_ before render() runs, so that render sees no item, turns the mark idle
    // and sends nothing to the one about to go. The bus, the menu and its server are kept for a
    // later install().
    assertMainThread();
    if (!item_) return;
    auto old = std::move(item_);
    // With no item, the mark turns idle and its timer stops.
    render();
    pollTimer_.reset();
    old.reset();
}

// Replaces the polling timer with one at the interval the policy gives for this visibility; no
// interval means no polling at all. The engine is also asked once right away, so fresh state does
// not wait for the timer.
void StatusBarController::windowVisibilityChanged(bool visible) {
    assertMainThread();
    pollTimer_.reset();
    const auto interval = ShellPolicy::statusRefreshInterval(visible);
    if (!interval) return;
    live_->refreshEngine(nullptr);
    pollTimer_ = std::make_unique<RepeatingTimer>(
        *interval,
        weakly(shared_from_this(), [](StatusBarController& c) { c.live_->refreshEngine(nullptr); }),
        true);
}

// Nothing is passed in: render() reads the offer and the check's availability from the hooks
// again.
void StatusBarController::updatesChanged() {
    assertMainThread();
    render();
}

// Gathers one snapshot of all inputs, lets StatusMenu::view decide every text and flag, then
// writes the result out. It may run as often as anyone likes, since apply() and setFlag() skip
// what has not changed. dimmed_ has to be stored before updateMark(), which uses it to choose the
// picture.
void StatusBarController::render() {
    const auto& e = live_->engine();
    const auto id = e && e->model ? std::optional<std::string>(e->model->id) : std::nullopt;
    const auto backend = live_->backend();
    StatusMenu::Inputs in;
    in.appName = Product::name();
    in.engine = e;
    in.server = live_->server();
    in.backendReady = backend && backend->port().has_value();
    in.hostName = live_->hostName(id);
    in.offer = offer();
    in.canCheckForUpdates = updates_.canCheck && updates_.canCheck();
    const auto v =
        StatusMenu::view(in, [this](const std::string& n, const std::optional<std::string>& q) {
            return shortName(n, q);
        });

    // 1. The button.
    dimmed_ = v.dimmed;
    if (item_) item_->setText(v.buttonText);
    // 2-11. The rows.
    apply(items_[Row::header], v.header);
    apply(items_[Row::detail], v.detail);
    apply(items_[Row::drafters], v.drafters);
    apply(items_[Row::draftersDetail], v.draftersDetail);
    apply(items_[Row::draftersAction], v.draftersAction);
    apply(items_[Row::eject], v.eject);
    apply(items_[Row::switchModel], v.switchModel);
    apply(items_[Row::server], v.server);
    apply(items_[Row::serverLine], v.serverLine);
    apply(items_[Row::copyAddress], v.copyAddress);
    apply(items_[Row::update], v.update);
    // A separator has no label or enabled state, so it gets its visibility alone and not a full
    // apply().
    setFlag(items_[Row::updateSeparator], DBUSMENU_MENUITEM_PROP_VISIBLE, v.updateSeparatorVisible);
    apply(items_[Row::checkForUpdates], v.checkForUpdates);
    // 12-14.
    updateMark();
    // Both steps depend on what is open: the new engine state may start or stop the refresh timer,
    // and an open submenu is rebuilt so its model rows and radio mark follow the state.
    if (menuOpen_) scheduleOpenTimer();
    if (switchMenuOpen_) buildSwitchMenu();
}

void StatusBarController::apply(DbusmenuMenuitem* item, const StatusMenu::Item& view) {
    setText(item, DBUSMENU_MENUITEM_PROP_LABEL, menuLabel(view.title));
    setFlag(item, DBUSMENU_MENUITEM_PROP_VISIBLE, view.visible);
    setFlag(item, DBUSMENU_MENUITEM_PROP_ENABLED, view.enabled);
    // Absent for rows without a check mark, whose toggle state is then left alone.
    if (view.on) {
        const int state = *view.on ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED;
        // Borrowed from the item, so it is not released here.
        GVariant* old =
            dbusmenu_menuitem_property_get_variant(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE);
        if (!old || g_variant_get_int32(old) != state)
            dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, state);
    }
    // dbusmenu has no tooltip; the engine's message goes to the row's accessible description.
    if (view.tooltip)
        setText(item, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC, *view.tooltip);
    else if (dbusmenu_menuitem_property_exist(item, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC))
        dbusmenu_menuitem_property_remove(item, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC);
    // When the symbol goes back to none the property is removed; otherwise the row would keep the
    // icon of its earlier state.
    if (const char* icon = symbolIcon(view.symbol))
        setText(item, DBUSMENU_MENUITEM_PROP_ICON_NAME, icon);
    else if (dbusmenu_menuitem_property_exist(item, DBUSMENU_MENUITEM_PROP_ICON_NAME))
        dbusmenu_menuitem_property_remove(item, DBUSMENU_MENUITEM_PROP_ICON_NAME);
}

// Brings animation, timer and picture in line with the engine, the desktop's motion setting and
// the presence of an item. With no item the activity is idle whatever the engine does. look_ is
// still null until make() has created it; until then motion counts as allowed.
void StatusBarController::updateMark() {
    const bool reduceMotion = look_ && look_->reduceMotion();
    const auto activity =
        item_ ? MarkAnimation::activity(live_->engine(), reduceMotion) : MarkActivity::idle;
    // set() reports whether the activity changed. Only then is the timer replaced, so renders
    // during a running sweep do not disturb its rhythm.
    if (mark_.set(activity)) {
        markTimer_.reset();
        if (mark_.needsTimer()) {
            markTimer_ = std::make_unique<RepeatingTimer>(
                MarkAnimation::frameInterval,
                weakly(shared_from_this(), [](StatusBarController& c) {
                    c.mark_.tick();
                    c.showMark();
                }));
        }
    }
    // Shown even when the activity is the same, because the badge, the dimming or the tone may
    // have changed.
    showMark();
}

// Looks the current picture up by everything that shapes it and draws it only the first time.
// Frame 3 without badge, undimmed and light has the key {3, false, false, light}: the first sweep
// draws it, and the next finds the same object.
void StatusBarController::showMark() {
    if (!item_) return;
    // -1 stands for the plain mark, which has no light band; MarkAnimation::light is asked only
    // for frames from 0 up.
    const std::int64_t frame = mark_.shownFrame().value_or(-1);
    const bool badge = offer().showsBadge();
    const MarkTone tone = look_ ? look_->tone() : MarkTone::light;
    const MarkKey key{frame, badge, dimmed_, tone};
    // A reference into the map: a new key starts with a null pointer, and the assignment below
    // fills the cache entry itself.
    auto& picture = markImages_[key];
    if (!picture)
        picture = menuBarIcon(frame < 0 ? std::nullopt : MarkAnimation::light(frame), badge,
                              dimmed_, tone);
    // The item tells the panel only when the picture object changes.
    item_->setPicture(picture);
}

std::shared_ptr<const MarkPicture> StatusBarController::menuBarIcon(std::optional<double> light,
                                                                    bool badge, bool dimmed,
                                                                    MarkTone tone) {
    // The qualified name picks the free function; without it this method would call itself.
    return nimbal::menuBarIcon(light, badge, dimmed, tone);
}

// Throws away all rows of the switch submenu and builds them from the models known now. The
// connections, switchIds_ and showAllItem_ are cleared before the old items are released, because
// they refer to those items by bare pointer, and a new item could even get an old one's address
// and be taken for another model.
void StatusBarController::buildSwitchMenu() {
    switchSignals_.clear();
    switchIds_.clear();
    showAllItem_ = nullptr;
    // Taking the children hands their references to this method, which releases them together with
    // the list.
    GList* old = dbusmenu_menuitem_take_children(switchItem_);
    g_list_free_full(old, g_object_unref);

    const auto& e = live_->engine();
    const auto current = e && e->model ? std::optional<std::string>(e->model->id) : std::nullopt;
    const auto entries =
        StatusMenu::switchMenu(live_->models(), live_->modelsKnown(), current,
                               [this](const std::string& n, const std::optional<std::string>& q) {
                                   return shortName(n, q);
                               });
    auto activated = +[](DbusmenuMenuitem* item, guint, gpointer data) {
        static_cast<StatusBarController*>(data)->activated(item);
    };
    for (const auto& entry : entries) {
        DbusmenuMenuitem* item = appendItem(switchItem_);
        using Kind = StatusMenu::SwitchEntry::Kind;
        // Separators and placeholders leave the loop before the handler is connected, so a click
        // on them never reaches activated().
        if (entry.kind == Kind::separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                           DBUSMENU_CLIENT_TYPES_SEPARATOR);
            continue;
        }
        std::string label = entry.title;
        // The title "a_b" with the detail "x" becomes the label "a__b  x" after escaping, and the
        // accessible description "a_b, x", which takes no mnemonic and so is not escaped.
        if (entry.detail) {
            // Plain labels only: the detail follows after two spaces.
            label += "  " + *entry.detail;
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC,
                                           (entry.title + ", " + *entry.detail).c_str());
        }
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                       menuLabel(label).c_str());
        if (entry.kind == Kind::placeholder) {
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
            continue;
        }
        // Model rows form a radio group with the loaded model checked. activated() later finds the
        // id by the item's address.
        if (entry.kind == Kind::model) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                           DBUSMENU_MENUITEM_TOGGLE_RADIO);
            dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                               entry.current
                                                   ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
            switchIds_[item] = entry.id;
        } else {
            // The one kind left opens the page's model switcher instead of loading something.
            showAllItem_ = item;
        }
        switchSignals_.emplace_back(item,
                                    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                                     G_CALLBACK(activated), this));
    }
}

// The submenu is rebuilt each time it opens. The root, once per opening, asks for engine, server
// and models and reports the offer as seen before rendering, so that render already reads the
// offer as it stands afterwards.
void StatusBarController::menuWillOpen(DbusmenuMenuitem* menu) {
    if (menu == switchItem_) {
        switchMenuOpen_ = true;
        buildSwitchMenu();
        return;
    }
    // A host may both ask for the menu and report it opened: one opening is one refresh.
    if (menu != menu_.get() || menuOpen_) return;
    // Set before the refreshes and the render: render() looks at it to start the open-menu timer,
    // and a second report of the same opening stops at the check above.
    menuOpen_ = true;
    live_->refreshEngine(nullptr);
    live_->refreshServer();
    live_->refreshModels();
    if (updates_.seen) updates_.seen();
    render();
}

// Clearing menuOpen_ lets the next opening refresh again. The timer must go here too, as render()
// no longer looks at it once the menu is closed.
void StatusBarController::menuDidClose(DbusmenuMenuitem* menu) {
    if (menu == switchItem_) switchMenuOpen_ = false;
    if (menu == menu_.get()) {
        menuOpen_ = false;
        openTimer_.reset();
    }
}

// Runs at every render while the menu is open and starts or stops the faster engine refresh as the
// state requires.
void StatusBarController::scheduleOpenTimer() {
    if (!StatusMenu::refreshesWhileOpen(live_->engine())) {
        openTimer_.reset();
        return;
    }
    // A running timer is kept: its own refreshes lead to renders, and restarting it on each would
    // keep putting off the next one.
    if (openTimer_) return;
    openTimer_ = std::make_unique<RepeatingTimer>(
        ShellPolicy::openMenuRefreshInterval,
        weakly(shared_from_this(),
               [](StatusBarController& c) { c.live_->refreshEngine(nullptr); }));
}

// Handles a click on any row, fixed or in the submenu. Submenu rows are looked up first, since
// they are not in items_.
void StatusBarController::activated(DbusmenuMenuitem* item) {
    if (auto it = switchIds_.find(item); it != switchIds_.end()) {
        // The id is copied because loading can lead to a render that rebuilds the open submenu and
        // clears switchIds_, which would leave a reference to the entry dangling.
        pick(std::string(it->second));
        return;
    }
    if (item == showAllItem_) {
        if (runPage) runPage("switch-model");
        return;
    }
    // The value row starts with cannot be told from a real match, so found records whether there
    // was one.
    Row row{};
    bool found = false;
    for (const auto& [r, i] : items_) {
        if (i == item) {
            row = r;
            found = true;
        }
    }
    if (!found) return;
    // An item disabled in the menu is not run, whatever a host sends.
    if (dbusmenu_menuitem_property_exist(item, DBUSMENU_MENUITEM_PROP_ENABLED) &&
        !dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED))
        return;
    switch (row) {
        case Row::open:
            if (openWindow) openWindow();
            break;
        case Row::eject:
            live_->eject();
            break;
        case Row::server:
            // Asks for the opposite of the server's live state, not of the check mark the host
            // happens to show.
            live_->setServer(!ServerText::isOn(live_->server()));
            break;
        case Row::serverLine:
        case Row::showServer:
            if (runPage) runPage("tab:server");
            break;
        case Row::copyAddress:
            copyAddress();
            break;
        case Row::draftersAction:
            draftersAction();
            break;
        case Row::update:
            takeUpdate();
            break;
        case Row::checkForUpdates:
            if (updates_.check) updates_.check();
            break;
        case Row::quit:
            if (quit) quit();
            break;
        // Rows that only inform, such as the header and the detail lines, have no action.
        default:
            break;
    }
}

void StatusBarController::copyAddress() {
    // Without an address the clipboard keeps what it holds.
    if (auto url = ServerText::baseURL(live_->server())) Clipboard::setText(*url);
}

void StatusBarController::takeUpdate() {
    // Installing needs both an update ready to restart into and the hook for it; in every other
    // case, a ready update without that hook included, the click runs a check.
    if (offer().stage == UpdateOffer::Stage::readyToRestart && updates_.installNow)
        updates_.installNow();
    else if (updates_.check)
        updates_.check();
}

void StatusBarController::pick(const std::string& id) {
    // Decided by the engine's state at the click, which may be newer than the rows the user saw; a
    // pick that need not load ends here.
    if (!StatusMenu::pickLoads(live_->engine(), id)) return;
    loadModel(id);
}

// Loads a model with the GPU mode readGpuMode reports, or with none when that callback is not set.
// The load is sent only once the mode is there, so the lambda holds its own copy of the id, which
// the caller's string need not outlive.
void StatusBarController::loadModel(const std::string& id) {
    if (!readGpuMode) {
        live_->load(id, std::nullopt);
        return;
    }
    readGpuMode(weakly(shared_from_this(),
                       [id](StatusBarController& c, const std::optional<std::string>& mode) {
                           c.live_->load(id, mode);
                       }));
}

// Works the action out again from the current engine state instead of trusting the row's text, and
// does nothing once no model is loaded.
void StatusBarController::draftersAction() {
    const auto& e = live_->engine();
    if (!e || !e->model) return;
    // A copy, because e refers to the live state, which the calls below may change while the id is
    // still in use.
    const std::string id = e->model->id;
    const auto action = DraftersText::action(e);
    switch (action.kind) {
        case DraftersText::Action::Kind::reload:
            loadModel(id);
            break;
        case DraftersText::Action::Kind::get:
            live_->getDrafters(id);
            break;
        case DraftersText::Action::Kind::none:
            break;
    }
}

}  // namespace nimbal

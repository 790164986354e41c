#include "StudioShell/StatusItem/TrayItem.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "GLibBase/MainThread.h"
#include "ModelNames/ModelNames.h"
#include "ShellPolicy/ShellRules.h"
#include "ShellPolicy/StatusMenuReading.h"
#include "ShellPolicy/StatusSummary.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/StatusItem/DbusmenuRow.h"
#include "StudioShell/StatusItem/DesktopLook.h"
#include "StudioShell/StatusItem/StatusNotifierItem.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/RepeatingTimer.h"
#include "StudioShell/platform/SystemLog.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

namespace {

using StatusMenu::Row;
using StatusMenu::RowId;

}  // namespace

std::shared_ptr<TrayItem> TrayItem::make(std::shared_ptr<LiveState> live,
                                         std::shared_ptr<ModelNames> names, UpdateHooks updates) {
    assertMainThread();
    auto self = std::shared_ptr<TrayItem>(
        new TrayItem(std::move(live), std::move(names), std::move(updates)));
    self->menu_ = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new_with_id(0));
    self->connectMenu(self->menu_.get());
    self->live_->observe(weakly(self, [](TrayItem& c) { c.render(); }));
    self->look_ = std::make_unique<DesktopLook>(weakly(self, [](TrayItem& c) {
        // The tone may have changed too: the next picture is looked up afresh.
        c.updateMark();
    }));
    self->render();
    return self;
}

TrayItem::TrayItem(std::shared_ptr<LiveState> live, std::shared_ptr<ModelNames> names,
                   UpdateHooks updates)
    : live_(std::move(live)), names_(std::move(names)), updates_(std::move(updates)) {}

TrayItem::~TrayItem() {
    // Handlers first, then the timers and the item, while the menu still exists.
    if (nameChanges_) g_dbus_connection_signal_unsubscribe(bus_.get(), nameChanges_);
    if (trafficFilter_) g_dbus_connection_remove_filter(bus_.get(), trafficFilter_);
    traffic_ = nullptr;
    shown_.clear();
    menuSignals_.clear();
    mark_.showOn(nullptr);
    pollTimer_.reset();
    openTimer_.reset();
    item_.reset();
}

const std::map<RowId, TrayItem::Action>& TrayItem::actions() {
    static const std::map<RowId, Action> table = {
        {RowId::update, [](TrayItem& c, const Row&) { c.run("install-update"); }},
        {RowId::draftersAction, [](TrayItem& c, const Row&) { c.draftersAction(); }},
        {RowId::eject, [](TrayItem& c, const Row&) { c.live_->eject(); }},
        {RowId::server, [](TrayItem& c, const Row&) { c.run("toggle-server"); }},
        {RowId::serverLine,
         [](TrayItem& c, const Row&) {
             if (c.runPage) c.runPage("tab:server");
         }},
        {RowId::copyAddress, [](TrayItem& c, const Row&) { c.run("copy-server-address"); }},
        {RowId::showServer,
         [](TrayItem& c, const Row&) {
             if (c.runPage) c.runPage("tab:server");
         }},
        {RowId::open,
         [](TrayItem& c, const Row&) {
             if (c.openWindow) c.openWindow();
         }},
        {RowId::checkForUpdates,
         [](TrayItem& c, const Row&) {
             if (c.updates_.check) c.updates_.check();
         }},
        {RowId::quit,
         [](TrayItem& c, const Row&) {
             if (c.quit) c.quit();
         }},
        {RowId::model, [](TrayItem& c, const Row& row) { c.pick(row.model); }},
        {RowId::showAll,
         [](TrayItem& c, const Row&) {
             if (c.runPage) c.runPage("switch-model");
         }},
    };
    return table;
}

std::string TrayItem::shortName(const std::string& name, const std::optional<std::string>& quant) {
    return names_ ? names_->shortName(name, quant) : ModelNames::fallback(name);
}

UpdateOffer TrayItem::offer() const {
    return updates_.offer ? updates_.offer() : UpdateOffer{};
}

// The root and the switch row: a host tells of their openings and asks for them before it
// shows them.
void TrayItem::connectMenu(DbusmenuMenuitem* menu) {
    auto event = +[](DbusmenuMenuitem* item, gchar* name, GVariant*, guint, gpointer data) {
        auto* self = static_cast<TrayItem*>(data);
        if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_OPENED) == 0)
            self->menuEvent(item, StatusMenuOpening::Event::opened);
        else if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_CLOSED) == 0)
            self->menuEvent(item, StatusMenuOpening::Event::closed);
        return FALSE;
    };
    auto aboutToShow = +[](DbusmenuMenuitem* item, gpointer data) {
        static_cast<TrayItem*>(data)->aboutToShow(item);
        return FALSE;
    };
    auto& signals = menu == menu_.get() ? menuSignals_ : shown_[menu].signals;
    signals.emplace_back(
        menu, g_signal_connect(menu, DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(event), this));
    signals.emplace_back(menu, g_signal_connect(menu, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                                                G_CALLBACK(aboutToShow), this));
}

// What the hosts' calls on the menu say, heard on GDBus's thread, where the filter runs; each
// host's reading by its unique name on the bus, until that name leaves the bus (unique names are
// never given out again, so a panel restarted over days would otherwise add one each time).
struct TrayItem::MenuTraffic {
    std::function<void(StatusMenuOpening::Event)> heard;
    mutable std::mutex lock;
    std::map<std::string, StatusMenuReading> readings;
};

namespace {

std::vector<std::string> strings(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    return out;
}

// One call on the menu, in the order calls come: an AboutToShow of the root (alone, or in a
// group) is an opening when the host knows the rows by then; anything else is traffic.
StatusMenuOpening::Event heardCall(GDBusMessage* message, StatusMenuReading& reading) {
    const std::string member = g_dbus_message_get_member(message);
    GVariant* body = g_dbus_message_get_body(message);
    const auto shaped = [&](const char* type) {
        return body && g_variant_is_of_type(body, G_VARIANT_TYPE(type));
    };
    const auto asksForRoot = [&]() {
        if (member == "AboutToShow" && shaped("(i)")) {
            gint32 id = -1;
            g_variant_get(body, "(i)", &id);
            return id == 0;
        }
        if (member == "AboutToShowGroup" && shaped("(ai)")) {
            GVariant* ids = g_variant_get_child_value(body, 0);
            gsize n = 0;
            const auto* each =
                static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
            const bool root = std::find(each, each + n, 0) != each + n;
            g_variant_unref(ids);
            return root;
        }
        return false;
    };
    if (member == "GetLayout" && shaped("(iias)")) {
        GVariant* names = g_variant_get_child_value(body, 2);
        reading.layoutRead(strings(names));
        g_variant_unref(names);
    } else if (member == "GetGroupProperties" && shaped("(aias)")) {
        GVariant* names = g_variant_get_child_value(body, 1);
        reading.rowsRead(strings(names));
        g_variant_unref(names);
    } else if (member == "GetProperty" && shaped("(is)")) {
        const gchar* name = nullptr;
        g_variant_get(body, "(i&s)", nullptr, &name);
        reading.rowsRead({name});
    } else if (asksForRoot() && reading.knowsRows()) {
        return StatusMenuOpening::Event::aboutToShow;
    }
    return StatusMenuOpening::Event::traffic;
}

}  // namespace

// The root's openings as far as the hosts ask for it, and their calls on the menu, which some
// hosts (that never say that the menu closed) make only while they have it open. The filter
// hears each call before it is answered and posts what it tells, in the order of the calls.
void TrayItem::watchMenuTraffic() {
    traffic_ = new MenuTraffic{
        weakly(shared_from_this(),
               [](TrayItem& c, StatusMenuOpening::Event event) { c.rootMenuEvent(event); }),
        {},
        {}};
    trafficFilter_ = g_dbus_connection_add_filter(
        bus_.get(),
        +[](GDBusConnection*, GDBusMessage* message, gboolean incoming,
            gpointer data) -> GDBusMessage* {
            if (incoming &&
                g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                g_strcmp0(g_dbus_message_get_path(message), menuPath) == 0 &&
                g_strcmp0(g_dbus_message_get_interface(message), "com.canonical.dbusmenu") == 0) {
                auto* t = static_cast<MenuTraffic*>(data);
                const char* sender = g_dbus_message_get_sender(message);
                StatusMenuOpening::Event event;
                {
                    std::lock_guard<std::mutex> held(t->lock);
                    event = heardCall(message, t->readings[sender ? sender : ""]);
                }
                MainQueue::post([heard = t->heard, event] { heard(event); });
            }
            return message;
        },
        traffic_, +[](gpointer data) { delete static_cast<MenuTraffic*>(data); });
    // Heard on the main loop after every call the host made before it left, as the bus sends
    // its calls and then the name's change in order.
    nameChanges_ = g_dbus_connection_signal_subscribe(
        bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, gpointer data) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
            const gchar* name = nullptr;
            const gchar* newOwner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &newOwner);
            if (*newOwner == '\0') static_cast<TrayItem*>(data)->hostLeft(name);
        },
        this, nullptr);
}

void TrayItem::hostLeft(const std::string& uniqueName) {
    assertMainThread();
    if (!traffic_) return;
    std::lock_guard<std::mutex> held(traffic_->lock);
    traffic_->readings.erase(uniqueName);
}

bool TrayItem::readsHost(const std::string& uniqueName) const {
    assertMainThread();
    if (!traffic_) return false;
    std::lock_guard<std::mutex> held(traffic_->lock);
    return traffic_->readings.count(uniqueName) > 0;
}

void TrayItem::install() {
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
        watchMenuTraffic();
    }
    const std::string id = Bundle::main().identifier().value_or(Product::name());
    auto self = shared_from_this();
    item_ = std::make_unique<StatusNotifierItem>(bus_.get(), id, Product::name(), menuPath,
                                                 weakly(self, [](TrayItem& c) {
                                                     if (c.openWindow) c.openWindow();
                                                 }));
    mark_.showOn(weakly(self, [](TrayItem& c, const std::shared_ptr<const MarkPicture>& picture) {
        // The item tells the panel only when the picture object changes.
        if (c.item_) c.item_->setPicture(picture);
    }));
    render();
}

void TrayItem::uninstall() {
    assertMainThread();
    if (!item_) return;
    auto old = std::move(item_);
    mark_.showOn(nullptr);
    // With no item, the mark turns idle and its timer stops.
    render();
    pollTimer_.reset();
    old.reset();
}

void TrayItem::windowVisibilityChanged(bool visible) {
    assertMainThread();
    pollTimer_.reset();
    const auto interval = ShellPolicy::statusRefreshInterval(visible);
    if (!interval) return;
    live_->refreshEngine(nullptr);
    pollTimer_ = std::make_unique<RepeatingTimer>(
        *interval, weakly(shared_from_this(), [](TrayItem& c) { c.live_->refreshEngine(nullptr); }),
        true);
}

void TrayItem::updatesChanged() {
    assertMainThread();
    render();
}

void TrayItem::render(bool listSwitch) {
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
    // The switch submenu is listed when a host is about to show it and on every render while
    // it is open.
    if (listSwitch || switchMenuOpen_) in.models = switchModels();
    const auto v =
        StatusMenu::view(in, [this](const std::string& n, const std::optional<std::string>& q) {
            return shortName(n, q);
        });

    dimmed_ = v.dimmed;
    if (item_) item_->setText(v.buttonText);
    renderRows(menu_.get(), v.rows);
    updateMark();
    if (opening_.open()) {
        scheduleOpenTimer();
        prepareSwitchRows();
    }
}

// While the menu is open its switch submenu may be shown at any moment: the naming script is
// made ready, and a list not ranked yet is ranked, as soon as the menu has been answered rather
// than when the submenu is asked for.
void TrayItem::prepareSwitchRows() {
    if (preparing_ || (namesReady_ && rankedVersion_ == live_->modelsVersion())) return;
    preparing_ = true;
    MainQueue::post(weakly(shared_from_this(), [](TrayItem& c) {
        c.preparing_ = false;
        if (!c.opening_.open()) return;
        if (c.names_) c.names_->usesPageCode();
        c.namesReady_ = true;
        if (c.live_->modelsKnown()) c.switchModels();
    }));
}

StatusMenu::Inputs::Models TrayItem::switchModels() {
    if (rankedVersion_ != live_->modelsVersion()) {
        // Every name is asked for at once, then read back in the same order.
        const auto& list = live_->models();
        std::vector<std::pair<std::string, std::optional<std::string>>> asked;
        asked.reserve(list.size());
        for (const auto& m : list)
            if (!m.needsKey.value_or(false))
                asked.emplace_back(m.name.value_or(m.id), StatusSummary::usableQuant(m.quant));
        std::vector<std::string> names;
        if (names_) names = names_->shortNames(asked);
        std::size_t next = 0;
        ranked_ =
            std::make_shared<const std::vector<StatusSummary::Row>>(StatusSummary::rankedSwitchRows(
                list, [&](const std::string& n, const std::optional<std::string>& q) {
                    if (next < names.size() && asked[next].first == n && asked[next].second == q)
                        return names[next++];
                    return shortName(n, q);
                }));
        rankedVersion_ = live_->modelsVersion();
    }
    StatusMenu::Inputs::Models models;
    models.known = live_->modelsKnown();
    models.ranked = ranked_;
    models.listed = !live_->models().empty();
    return models;
}

// Rows are matched to the items already there by position and updated in place, as hosts keep
// the tree they were sent and take changed properties; an item is made anew only where there
// was none or it changes between separator and row, or into or out of a submenu.
void TrayItem::renderRows(DbusmenuMenuitem* parent, const std::vector<Row>& rows) {
    int position = 0;
    for (const auto& row : rows) {
        GList* children = dbusmenu_menuitem_get_children(parent);
        auto* item = static_cast<DbusmenuMenuitem*>(g_list_nth_data(children, guint(position)));
        if (item) {
            const auto& old = shown_.at(item).row;
            if (old.separator != row.separator || old.submenu != row.submenu) {
                removeItem(parent, item);
                item = nullptr;
            }
        }
        if (!item) item = addItem(parent, row, position);
        auto& shown = shown_.at(item).row;
        shown = row;
        shown.children.reset();
        DbusmenuRow::apply(item, row);
        if (row.children) renderRows(item, *row.children);
        ++position;
    }
    while (GList* extra = g_list_nth(dbusmenu_menuitem_get_children(parent), guint(position)))
        removeItem(parent, static_cast<DbusmenuMenuitem*>(extra->data));
}

DbusmenuMenuitem* TrayItem::addItem(DbusmenuMenuitem* parent, const Row& row, int position) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_child_add_position(parent, item, guint(position));
    g_object_unref(item);  // the parent holds it
    shown_[item].row = row;
    if (row.separator) return item;
    if (row.submenu) {
        connectMenu(item);
        return item;
    }
    auto activated = +[](DbusmenuMenuitem* item, guint, gpointer data) {
        static_cast<TrayItem*>(data)->activated(item);
    };
    shown_[item].signals.emplace_back(
        item, g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(activated),
                               this));
    return item;
}

void TrayItem::removeItem(DbusmenuMenuitem* parent, DbusmenuMenuitem* item) {
    while (GList* children = dbusmenu_menuitem_get_children(item))
        removeItem(item, static_cast<DbusmenuMenuitem*>(children->data));
    shown_.erase(item);
    dbusmenu_menuitem_child_delete(parent, item);
}

void TrayItem::updateMark() {
    const bool reduceMotion = look_ && look_->reduceMotion();
    const auto activity =
        item_ ? MarkAnimation::activity(live_->engine(), reduceMotion) : MarkActivity::idle;
    mark_.update(activity,
                 {offer().showsBadge(), dimmed_, look_ ? look_->tone() : MarkTone::light});
}

bool TrayItem::isSwitchMenu(DbusmenuMenuitem* menu) const {
    const auto it = shown_.find(menu);
    return it != shown_.end() && it->second.row.id == RowId::switchModel;
}

// A host asks for a menu before it shows it; for the switch submenu that is the moment to list
// its rows. The root's asks are heard with the host's other calls (watchMenuTraffic), which
// tell whether one is an opening.
void TrayItem::aboutToShow(DbusmenuMenuitem* menu) {
    if (isSwitchMenu(menu)) render(true);
}

void TrayItem::menuEvent(DbusmenuMenuitem* menu, StatusMenuOpening::Event event) {
    if (isSwitchMenu(menu)) {
        switchMenuOpen_ = event == StatusMenuOpening::Event::opened;
        if (switchMenuOpen_) render();
        return;
    }
    if (menu == menu_.get()) rootMenuEvent(event);
}

void TrayItem::rootMenuEvent(StatusMenuOpening::Event event) {
    const bool wasOpen = opening_.open();
    // One opening may be both asked for and reported: it is read once.
    if (opening_.on(event, StatusMenuOpening::Clock::now()))
        menuWillOpen();
    else if (wasOpen && !opening_.open())
        menuDidClose();
    checkMenuClosed();
}

void TrayItem::menuWillOpen() {
    live_->refreshEngine(nullptr);
    live_->refreshServer();
    live_->refreshModels();
    if (updates_.seen) updates_.seen();
    render();
}

void TrayItem::menuDidClose() {
    // The submenu went with it, whether or not the host said so.
    switchMenuOpen_ = false;
    openTimer_.reset();
}

// An opening the host will not report closed ends once the host has been quiet for a while;
// one look is waiting at a time, and a look that finds later traffic waits again.
void TrayItem::checkMenuClosed() {
    if (closeCheckPending_) return;
    const auto end = opening_.closesAt();
    if (!end) return;
    closeCheckPending_ = true;
    const double seconds =
        std::chrono::duration<double>(*end - StatusMenuOpening::Clock::now()).count();
    MainQueue::postAfter(std::max(0.0, seconds), weakly(shared_from_this(), [](TrayItem& c) {
                             c.closeCheckPending_ = false;
                             const bool wasOpen = c.opening_.open();
                             c.opening_.expire(StatusMenuOpening::Clock::now());
                             if (wasOpen && !c.opening_.open()) c.menuDidClose();
                             c.checkMenuClosed();
                         }));
}

void TrayItem::scheduleOpenTimer() {
    if (!StatusMenu::refreshesWhileOpen(live_->engine())) {
        openTimer_.reset();
        return;
    }
    if (openTimer_) return;
    openTimer_ = std::make_unique<RepeatingTimer>(
        ShellPolicy::openMenuRefreshInterval,
        weakly(shared_from_this(), [](TrayItem& c) { c.live_->refreshEngine(nullptr); }));
}

void TrayItem::activated(DbusmenuMenuitem* item) {
    const auto it = shown_.find(item);
    if (it == shown_.end()) return;
    // A row disabled in the menu is not run, whatever a host sends. The row is copied: its
    // action may render, which replaces the shown rows.
    const Row row = it->second.row;
    if (row.separator || !row.enabled) return;
    if (auto action = actions().find(row.id); action != actions().end()) action->second(*this, row);
}

void TrayItem::run(const char* action) {
    if (activate) activate(action);
}

void TrayItem::pick(const std::string& id) {
    if (!StatusMenu::pickLoads(live_->engine(), id)) return;
    loadModel(id);
}

void TrayItem::loadModel(const std::string& id) {
    if (!readGpuMode) {
        live_->load(id, std::nullopt);
        return;
    }
    readGpuMode(weakly(
        shared_from_this(),
        [id](TrayItem& c, const std::optional<std::string>& mode) { c.live_->load(id, mode); }));
}

void TrayItem::draftersAction() {
    const auto& e = live_->engine();
    if (!e || !e->model) return;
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

#include "StudioShell/Preferences/PortalShortcuts.h"

#include <map>

#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Preferences/HotkeyKeysyms.h"
#include "StudioShell/Preferences/HotkeyStatus.h"
#include "StudioShell/platform/MainQueue.h"

namespace nimbal {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr int kCallTimeoutMs = 5000;

// The unique name that owns the portal's name now, or empty.
std::string portalOwner(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kPortal), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(reply);
    return out;
}

// The results' "session_handle": a string in the portal's documents, an object path in some.
std::optional<std::string> sessionHandle(GVariant* results) {
    GVariant* value = g_variant_lookup_value(results, "session_handle", nullptr);
    if (!value) return std::nullopt;
    std::optional<std::string> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        const gchar* s = g_variant_get_string(value, nullptr);
        if (g_variant_is_object_path(s)) out = s;
    }
    g_variant_unref(value);
    return out;
}

bool boundShortcut(GVariant* results, const char* id) {
    GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!shortcuts) return false;
    bool found = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* name = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_loop(&iter, "(&s@a{sv})", &name, &properties))
        if (g_strcmp0(name, id) == 0) found = true;
    g_variant_unref(shortcuts);
    return found;
}

}  // namespace

std::unique_ptr<PortalShortcuts> PortalShortcuts::connect() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    // Asking for the interface's version starts a portal that is only activatable, and fails
    // when the portal has no such interface.
    GVariant* version = g_dbus_connection_call_sync(
        bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, nullptr);
    if (!version) {
        g_object_unref(bus);
        return nullptr;
    }
    g_variant_unref(version);
    return std::unique_ptr<PortalShortcuts>(new PortalShortcuts(bus));
}

PortalShortcuts::PortalShortcuts(GDBusConnection* bus) : bus_(bus) {
    activated_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, kShortcuts, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, gpointer data) {
            auto* self = static_cast<PortalShortcuts*>(data);
            if (!self->session_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})")))
                return;
            // Anyone on the bus may send a signal; only the portal's count.
            if (self->owner_.empty() || self->owner_ != (sender ? sender : "")) return;
            const gchar* session = nullptr;
            const gchar* id = nullptr;
            g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
            if (*self->session_ != session || g_strcmp0(id, kShortcutId) != 0) return;
            if (self->onActivated) self->onActivated();
        },
        this, nullptr);
}

PortalShortcuts::~PortalShortcuts() {
    closeSession();
    g_dbus_connection_signal_unsubscribe(bus_, activated_);
    g_object_unref(bus_);
}

std::optional<std::string> PortalShortcuts::trigger(const Hotkey& hotkey) {
    const auto keysym = HotkeyKeysyms::forKeyCode(hotkey.keyCode);
    if (!keysym) return std::nullopt;
    const std::pair<std::uint32_t, const char*> modifiers[] = {
        {Hotkey::control, "CTRL"},
        {Hotkey::option, "ALT"},
        {Hotkey::shift, "SHIFT"},
        {Hotkey::command, "LOGO"},
    };
    std::string out;
    for (auto [mask, name] : modifiers)
        if (hotkey.modifiers & mask) out += std::string(name) + "+";
    return out + keysym->name;
}

std::string PortalShortcuts::nextToken() {
    return "nimbal_" + std::to_string(++tokens_) + "_" + std::to_string(g_random_int());
}

void PortalShortcuts::closeSession() {
    const auto session = std::exchange(session_, std::nullopt);
    if (!session) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kPortal, session->c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

std::optional<PortalShortcuts::Response> PortalShortcuts::request(const char* method,
                                                                  GVariant* parameters,
                                                                  const std::string& token) {
    const std::string owner = owner_;
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the ':'
    for (char& c : sender)
        if (c == '.') c = '_';
    struct Wait {
        std::string owner;
        std::map<std::string, Response> responses;
        bool timedOut = false;
    } wait{owner, {}, false};

    // The answer comes as a signal, handled on a context of its own so that nothing else of
    // the application runs while it is awaited.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.freedesktop.portal.Request", "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar* from, const gchar* path, const gchar*, const gchar*,
            GVariant* parameters, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            if (g_strcmp0(from, w->owner.c_str()) != 0) return;
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
            guint32 code = 0;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &code, &results);
            auto [it, added] = w->responses.emplace(path, Response{code, results});
            if (!added) g_variant_unref(results);
        },
        &wait, nullptr);

    std::optional<Response> out;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kPortal, kPortalPath, kShortcuts, method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply && !owner.empty()) {
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // Older portals answer on a path of their own choosing instead of the predicted one.
        const std::string predicted =
            "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
        const std::string paths[] = {handle, predicted};
        GSource* timeout = g_timeout_source_new_seconds(static_cast<guint>(kAnswerTimeout.count()));
        g_source_set_callback(
            timeout,
            +[](gpointer data) -> gboolean {
                static_cast<Wait*>(data)->timedOut = true;
                return G_SOURCE_REMOVE;
            },
            &wait, nullptr);
        g_source_attach(timeout, context);
        const auto answered = [&]() -> std::map<std::string, Response>::iterator {
            for (const auto& p : paths)
                if (auto it = wait.responses.find(p); it != wait.responses.end()) return it;
            return wait.responses.end();
        };
        while (answered() == wait.responses.end() && !wait.timedOut)
            g_main_context_iteration(context, TRUE);
        if (auto it = answered(); it != wait.responses.end()) {
            out = it->second;
            wait.responses.erase(it);
        }
        g_source_destroy(timeout);
        g_source_unref(timeout);
    }
    if (reply) g_variant_unref(reply);
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    // Drain what the subscription left queued before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    for (auto& [path, response] : wait.responses) g_variant_unref(response.results);
    return out;
}

std::int32_t PortalShortcuts::bind(const std::optional<Hotkey>& hotkey) {
    closeSession();
    if (!hotkey) return HotkeyStatus::ok;
    // The portal may have been restarted since: signals count only from its owner now.
    owner_ = portalOwner(bus_);
    const auto preferred = trigger(*hotkey);
    if (!preferred) return HotkeyStatus::noKey;

    const std::string createToken = nextToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(createToken.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(nextToken().c_str()));
    auto created = request("CreateSession", g_variant_new("(a{sv})", &options), createToken);
    if (!created) return HotkeyStatus::portalNoAnswer;
    const auto session = created->code == 0 ? sessionHandle(created->results) : std::nullopt;
    g_variant_unref(created->results);
    if (!session) return HotkeyStatus::portalRefused;
    session_ = session;

    const std::string bindToken = nextToken();
    const std::string description = "Bring " + Product::name() + " forward";
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(description.c_str()));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                          g_variant_new_string(preferred->c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &properties);
    GVariantBuilder bindOptions;
    g_variant_builder_init(&bindOptions, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&bindOptions, "{sv}", "handle_token",
                          g_variant_new_string(bindToken.c_str()));
    auto bound =
        request("BindShortcuts",
                g_variant_new("(oa(sa{sv})sa{sv})", session->c_str(), &shortcuts, "", &bindOptions),
                bindToken);
    const bool ok = bound && bound->code == 0 && boundShortcut(bound->results, kShortcutId);
    if (bound) g_variant_unref(bound->results);
    if (ok) return HotkeyStatus::ok;
    closeSession();
    return bound ? HotkeyStatus::portalRefused : HotkeyStatus::portalNoAnswer;
}

}  // namespace nimbal

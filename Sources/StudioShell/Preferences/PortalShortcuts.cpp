/*
 * Binds one global shortcut through the desktop portal over D-Bus. A bind runs as a chain of
 * asynchronous steps: connect() finds the bus and portal, connected() learns the portal's unique
 * name, createSession() and bindShortcut() each send a request and wait for its Response signal,
 * and finish() reports the status. `pending_` owns the one binding under way, and callbacks hold
 * it weakly, so replacing it silences the old chain. `bus_` outlives single bindings, while
 * `session_` and `owner_` describe the bound shortcut and decide which Activated signals count.
 */
#include "StudioShell/Preferences/PortalShortcuts.h"

#include <map>
#include <utility>

#include "GLibBase/MainThread.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Preferences/HotkeyKeysyms.h"
#include "StudioShell/Preferences/HotkeyStatus.h"

namespace nimbal {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
// Limits the wait for a D-Bus method reply only. The portal's real answer comes later as a
// Response signal and has its own limit, kAnswerTimeout.
constexpr int kCallTimeoutMs = 5000;

using Variant = std::shared_ptr<GVariant>;

// Takes over the caller's reference without adding one, so `value` must be owned, not borrowed
// from another variant.
Variant adopt(GVariant* value) {
    return Variant(value, g_variant_unref);
}

// The results' "session_handle": a string in the portal's documents, an object path in some.
std::optional<std::string> sessionHandle(GVariant* results) {
    GVariant* value = g_variant_lookup_value(results, "session_handle", nullptr);
    if (!value) return std::nullopt;
    std::optional<std::string> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        const gchar* s = g_variant_get_string(value, nullptr);
        // The handle later serves as a call path and as an "o" argument, and GLib accepts only
        // well-formed object paths there. Anything else counts as no session.
        if (g_variant_is_object_path(s)) out = s;
    }
    g_variant_unref(value);
    return out;
}

// A response code of 0 does not prove that this shortcut was bound, so its id must also appear in
// the returned list. A missing list or one of another type counts as not bound.
bool boundShortcut(GVariant* results, const char* id) {
    GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!shortcuts) return false;
    bool found = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* name = nullptr;
    GVariant* properties = nullptr;
    // g_variant_iter_loop frees the previous round's `properties` itself. Leaving the loop early
    // at a match would leak the current one, so it runs to the end.
    while (g_variant_iter_loop(&iter, "(&s@a{sv})", &name, &properties))
        if (g_strcmp0(name, id) == 0) found = true;
    g_variant_unref(shortcuts);
    return found;
}

// This connection's unique name as the portal writes it in object paths.
std::string senderPart(GDBusConnection* bus) {
    // For the unique name ":1.42" this gives "1_42": the colon is skipped and the dots, which
    // object paths do not allow, become underscores.
    std::string out = g_dbus_connection_get_unique_name(bus) + 1;  // without the ':'
    for (char& c : out)
        if (c == '.') c = '_';
    return out;
}

// Closes a portal session without waiting for the answer.
void closeOn(GDBusConnection* bus, const std::optional<std::string>& session) {
    // Without a bus or a session there is nothing to close, so callers may pass whatever they
    // hold. Errors go unseen because no callback is given.
    if (!bus || !session) return;
    g_dbus_connection_call(bus, kPortal, session->c_str(), "org.freedesktop.portal.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           nullptr, nullptr, nullptr);
}

}  // namespace

struct PortalShortcuts::Response {
    std::uint32_t code;
    Variant results;
};

// One bind waiting for the portal, and the request it waits for. Only `pending_` owns it, so
// once superseded or finished every callback that still points at it finds it gone; its
// calls in flight are cancelled as it goes.
struct PortalShortcuts::Binding {
    PortalShortcuts* owner;
    std::string trigger;
    Done done;
    GDBusConnection* bus = nullptr;  // a reference of its own
    GCancellable* cancellable = g_cancellable_new();
    // The portal's unique name: only its Response signals count.
    std::string portalName;
    // Created for this binding and not yet the bound one.
    std::optional<std::string> session;

    // The request awaited: answered on the path the portal named or the one predicted from
    // the token (older portals answer on a path of their own choosing).
    unsigned request = 0;
    // With sender ":1.42" and token "nimbal_1_77" this is
    // "/org/freedesktop/portal/desktop/request/1_42/nimbal_1_77".
    std::string predicted;
    std::optional<std::string> handle;
    // Responses that came before the method reply named the handle, kept by object path until it
    // is known which one is ours.
    std::map<std::string, Response> early;
    std::function<void(std::optional<Response>)> then;
    guint subscription = 0;
    guint timeout = 0;

    Binding(PortalShortcuts* o, std::string t, Done d)
        : owner(o), trigger(std::move(t)), done(std::move(d)) {}
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    ~Binding() {
        endRequest();
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        if (bus) g_object_unref(bus);
    }

    // A binding can be alive and yet not current: bind() and finish() still hold it for a moment
    // after clearing `pending_`.
    bool current() const { return owner->pending_.get() == this; }

    // May be called repeatedly, since each id is zeroed as it is used. It leaves `then` alone, so
    // answer() can still run it afterwards.
    void endRequest() {
        if (subscription) g_dbus_connection_signal_unsubscribe(bus, std::exchange(subscription, 0));
        if (timeout) g_source_remove(std::exchange(timeout, 0));
        early.clear();
        handle.reset();
    }
    void answer(std::optional<Response> response) {
        // The old request is ended before `next` runs, because `next` may start another request on
        // this same binding, and ending afterwards would tear down the new subscription and timer.
        // Emptying `then` makes a second answer do nothing.
        endRequest();
        if (auto next = std::exchange(then, nullptr)) next(std::move(response));
    }
};

namespace {

using WeakBinding = std::weak_ptr<PortalShortcuts::Binding>;

void deleteWeak(gpointer data) {
    delete static_cast<WeakBinding*>(data);
}

// Calls a method on `binding`'s bus; `then` gets the reply (nullptr when the call failed)
// only while the binding is still the one waiting.
void call(const std::shared_ptr<PortalShortcuts::Binding>& binding, const char* name,
          const char* path, const char* interface, const char* method, GVariant* parameters,
          const GVariantType* replyType, std::function<void(GVariant*)> then) {
    // Holds the binding weakly, so a call in flight does not keep it alive and dropping it can
    // cancel the call.
    struct Call {
        WeakBinding binding;
        std::function<void(GVariant*)> then;
    };
    g_dbus_connection_call(
        binding->bus, name, path, interface, method, parameters, replyType, G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, binding->cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> c(static_cast<Call*>(data));
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            // A cancelled call still gets here, with a null reply, and the check keeps it from
            // being reported as a failure. `b` keeps the binding alive while `then` runs, which is
            // why the callbacks passed in lock their weak pointer without testing it. The reply is
            // freed right after, so strings borrowed from it must be copied.
            if (auto b = c->binding.lock(); b && b->current()) c->then(reply);
            if (reply) g_variant_unref(reply);
        },
        new Call{binding, std::move(then)});
}

}  // namespace

PortalShortcuts::PortalShortcuts() {
    assertMainThread();
}

PortalShortcuts::~PortalShortcuts() {
    // Cancels what the pending binding waits for; its `done` is not called.
    pending_.reset();
    closeSession(std::exchange(session_, std::nullopt));
    if (bus_) {
        // The Activated handler gets a raw `this`, so the subscription must end with the object.
        g_dbus_connection_signal_unsubscribe(bus_, activated_);
        // The close goes out before the connection may.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
}

// Modifiers come in the table's fixed order, whatever the order of their bits: control and shift
// with "k" give "CTRL+SHIFT+k". Absent when the key code has no keysym, which bind() reports as
// noKey.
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

// The counter keeps tokens of this object apart, and the random part makes a clash with another
// object's tokens on the same connection unlikely. Tokens become the last element of an object
// path, so they hold only letters, digits and underscores.
std::string PortalShortcuts::nextToken() {
    return "nimbal_" + std::to_string(++tokens_) + "_" + std::to_string(g_random_int());
}

void PortalShortcuts::closeSession(std::optional<std::string> session) {
    closeOn(bus_, session);
}

void PortalShortcuts::bind(const std::optional<Hotkey>& hotkey, Done done) {
    assertMainThread();
    // Emptied first, so that from here on the old binding fails current() and its callbacks do
    // nothing.
    const std::shared_ptr<Binding> superseded = std::exchange(pending_, nullptr);
    if (superseded) {
        closeOn(superseded->bus, std::exchange(superseded->session, std::nullopt));
        // Whatever it still waits for is dropped now.
        superseded->endRequest();
        g_cancellable_cancel(superseded->cancellable);
    }
    // The bound shortcut goes even when the new one turns out to have no key or there is no new
    // one.
    closeSession(std::exchange(session_, std::nullopt));

    // Holds a status that is known without asking the portal. `done` is moved into a binding only
    // when this stays empty, so it is still intact for the call at the end.
    std::optional<std::int32_t> now;
    const auto preferred = hotkey ? trigger(*hotkey) : std::nullopt;
    if (!hotkey) {
        now = HotkeyStatus::ok;
    } else if (!preferred) {
        now = HotkeyStatus::noKey;
    } else {
        auto binding = std::make_shared<Binding>(this, *preferred, std::move(done));
        pending_ = binding;
        connect(binding);
    }
    // Reported last, with everything above settled.
    if (superseded) superseded->done(HotkeyStatus::superseded);
    if (now) done(*now);
}

// With a bus kept from an earlier bind, the lookup and the version probe are skipped.
void PortalShortcuts::connect(const std::shared_ptr<Binding>& binding) {
    if (bus_) {
        binding->bus = G_DBUS_CONNECTION(g_object_ref(bus_));
        return connected(binding, bus_);
    }
    g_bus_get(
        G_BUS_TYPE_SESSION, binding->cancellable,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<WeakBinding> weak(static_cast<WeakBinding*>(data));
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            auto b = weak->lock();
            // The callback runs even after cancellation and may still deliver a connection. Its
            // reference is ours, so it is released when no binding is left to take it.
            if (!b || !b->current()) {
                if (bus) g_object_unref(bus);
                return;
            }
            if (!bus) return b->owner->finish(b, HotkeyStatus::unavailable);
            b->bus = bus;
            // Asking for the interface's version starts a portal that is only activatable,
            // and fails when the portal has no such interface.
            call(b, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
                 [w = WeakBinding(b)](GVariant* reply) {
                     auto b = w.lock();
                     if (!reply) return b->owner->finish(b, HotkeyStatus::unavailable);
                     b->owner->connected(b, b->bus);
                 });
        },
        new WeakBinding(binding));
}

void PortalShortcuts::connected(const std::shared_ptr<Binding>& binding, GDBusConnection* bus) {
    // Kept only once the portal has answered the version probe, so after a failed probe the next
    // bind looks for the portal again.
    if (!bus_) {
        bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
        // Subscribed for any sender, because the portal's unique name changes when it restarts
        // while this subscription stays; the handler compares the sender with `owner_` instead.
        activated_ = g_dbus_connection_signal_subscribe(
            bus_, nullptr, kShortcuts, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
                auto* self = static_cast<PortalShortcuts*>(data);
                if (!self->session_ ||
                    !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})")))
                    return;
                // Anyone on the bus may send a signal; only the portal's count.
                if (self->owner_.empty() || self->owner_ != (sender ? sender : "")) return;
                const gchar* session = nullptr;
                const gchar* id = nullptr;
                g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
                // Both must match: a late signal from a session already closed names another path
                // and is dropped.
                if (*self->session_ != session || g_strcmp0(id, kShortcutId) != 0) return;
                if (self->onActivated) self->onActivated();
            },
            this, nullptr);
    }
    // The portal may have been restarted since: signals count only from its owner now.
    call(binding, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
         "GetNameOwner", g_variant_new("(s)", kPortal), G_VARIANT_TYPE("(s)"),
         [w = WeakBinding(binding)](GVariant* reply) {
             auto b = w.lock();
             if (!reply) return b->owner->finish(b, HotkeyStatus::portalNoAnswer);
             const gchar* name = nullptr;
             g_variant_get(reply, "(&s)", &name);
             if (!name || !*name) return b->owner->finish(b, HotkeyStatus::portalNoAnswer);
             b->portalName = name;
             b->owner->createSession(b);
         });
}

// Subscribes before calling, since the Response may arrive before the method reply that names its
// path. Whichever way the request ends, `then` runs at most once: with a Response, or with nothing
// on a failed call or a timeout. `portalName` must already be set.
void PortalShortcuts::request(const std::shared_ptr<Binding>& binding, const char* method,
                              GVariant* parameters, const std::string& token,
                              std::function<void(std::optional<Response>)> then) {
    Binding& b = *binding;
    b.endRequest();
    // Tells a late method reply which request it belongs to. If request 1 is answered on the
    // predicted path and the chain moves on to request 2, the reply to 1 finds the number changed
    // and must not set the handle of 2.
    const unsigned number = ++b.request;
    b.predicted = "/org/freedesktop/portal/desktop/request/" + senderPart(b.bus) + "/" + token;
    b.then = std::move(then);
    // No object path is given to match on, because the portal may choose one that is not known
    // yet; the handler sorts the signals by path.
    b.subscription = g_dbus_connection_signal_subscribe(
        b.bus, b.portalName.c_str(), "org.freedesktop.portal.Request", "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar* from, const gchar* path, const gchar*, const gchar*,
            GVariant* parameters, gpointer data) {
            auto b = static_cast<WeakBinding*>(data)->lock();
            if (!b || !b->current() || g_strcmp0(from, b->portalName.c_str()) != 0) return;
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
            guint32 code = 0;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &code, &results);
            Response response{code, adopt(results)};
            if (path == b->predicted || (b->handle && path == *b->handle))
                return b->answer(std::move(response));
            // Once the handle is known, a Response on any other path belongs to someone else's
            // request and is dropped.
            if (!b->handle) b->early.emplace(path, std::move(response));
        },
        new WeakBinding(binding), deleteWeak);
    b.timeout = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(kAnswerTimeout.count()),
        +[](gpointer data) -> gboolean {
            if (auto b = static_cast<WeakBinding*>(data)->lock()) {
                // Returning G_SOURCE_REMOVE already drops this source, so endRequest() must not
                // remove it a second time.
                b->timeout = 0;
                b->answer(std::nullopt);
            }
            return G_SOURCE_REMOVE;
        },
        new WeakBinding(binding), deleteWeak);
    call(binding, kPortal, kPortalPath, kShortcuts, method, parameters, G_VARIANT_TYPE("(o)"),
         [w = WeakBinding(binding), number](GVariant* reply) {
             auto b = w.lock();
             // Answered already, by the predicted path.
             if (b->request != number || !b->then) return;
             if (!reply) return b->answer(std::nullopt);
             const gchar* handle = nullptr;
             g_variant_get(reply, "(&o)", &handle);
             b->handle = handle;
             if (auto it = b->early.find(handle); it != b->early.end()) {
                 // Copied out because answer() clears `early`, which would leave `it` dangling.
                 Response response = it->second;
                 b->answer(std::move(response));
             }
         });
}

void PortalShortcuts::createSession(const std::shared_ptr<Binding>& binding) {
    const std::string createToken = nextToken();
    // One token shapes the request's path, the other the session's, so both can be predicted
    // before the portal replies.
    const std::string sessionToken = nextToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(createToken.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(sessionToken.c_str()));
    // The session exists as soon as the portal has the call: a binding superseded before the
    // answer closes it under the path the token gives it.
    binding->session =
        "/org/freedesktop/portal/desktop/session/" + senderPart(binding->bus) + "/" + sessionToken;
    request(binding, "CreateSession", g_variant_new("(a{sv})", &options), createToken,
            [w = WeakBinding(binding)](std::optional<Response> created) {
                auto b = w.lock();
                if (!created) return b->owner->finish(b, HotkeyStatus::portalNoAnswer);
                const auto session =
                    created->code == 0 ? sessionHandle(created->results.get()) : std::nullopt;
                if (!session) return b->owner->finish(b, HotkeyStatus::portalRefused);
                // If the portal named a path other than the predicted one, the predicted one is
                // closed and the named one takes its place, so later steps and any cleanup use the
                // real session.
                if (session != b->session) closeOn(b->bus, b->session);
                b->session = session;
                b->owner->bindShortcut(b);
            });
}

void PortalShortcuts::bindShortcut(const std::shared_ptr<Binding>& binding) {
    const std::string bindToken = nextToken();
    const std::string description = "Bring " + Product::name() + " forward";
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(description.c_str()));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                          g_variant_new_string(binding->trigger.c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &properties);
    GVariantBuilder bindOptions;
    g_variant_builder_init(&bindOptions, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&bindOptions, "{sv}", "handle_token",
                          g_variant_new_string(bindToken.c_str()));
    request(binding, "BindShortcuts",
            g_variant_new("(oa(sa{sv})sa{sv})", binding->session->c_str(), &shortcuts, "",
                          &bindOptions),
            bindToken, [w = WeakBinding(binding)](std::optional<Response> bound) {
                auto b = w.lock();
                // An absent response means the call failed or timed out and gives portalNoAnswer;
                // an answer with another code, or without our id in its list, gives portalRefused.
                const bool ok =
                    bound && bound->code == 0 && boundShortcut(bound->results.get(), kShortcutId);
                if (!ok)
                    return b->owner->finish(
                        b, bound ? HotkeyStatus::portalRefused : HotkeyStatus::portalNoAnswer);
                // Moved out of the binding before finish(), which closes whatever session the
                // binding still holds; left there, the shortcut just bound would be closed at
                // once.
                b->owner->session_ = std::exchange(b->session, std::nullopt);
                b->owner->owner_ = b->portalName;
                b->owner->finish(b, HotkeyStatus::ok);
            });
}

// Reports at most once, and only for the binding still waiting. `binding` must be the caller's own
// pointer and not `pending_` itself, because the reset would empty it. On a failure the half-made
// session is closed here. `done` runs last, with `pending_` already clear, so it may start another
// bind.
void PortalShortcuts::finish(const std::shared_ptr<Binding>& binding, std::int32_t status) {
    if (pending_ != binding) return;
    pending_.reset();
    closeOn(binding->bus, std::exchange(binding->session, std::nullopt));
    binding->endRequest();
    if (auto done = std::exchange(binding->done, nullptr)) done(status);
}

}  // namespace nimbal

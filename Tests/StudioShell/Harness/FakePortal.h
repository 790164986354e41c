/*
 * Answers CreateSession, BindShortcuts and Close over D-Bus from a main loop that run() drives on
 * its own thread. The constructor waits until run() has exported its object and asked for the bus
 * name, and the destructor quits the loop and joins the thread. call() first returns a request
 * handle, then respond() queues the Response signal as a timeout on the same loop, so the caller
 * gets the two in that order. mutex_ guards the recorded bindings and closed sessions, while the
 * counters and the delay that a test touches meanwhile are atomic.
 */
#pragma once
// A stand-in for the desktop portal's GlobalShortcuts: it owns the portal's name on the test's
// own session bus, on a thread and connection of its own as a separate service would, records
// what it is asked to bind and close, and answers as the user would (at once or after a
// delay, approving or declining).
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbal::test {

// The order of the interfaces matters: run() exports interfaces[0] as the portal object and call()
// exports interfaces[1] for each session. GDBus checks incoming calls against this description, so
// the argument types here must agree with the format strings in call().
inline constexpr const char* kPortalIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

class FakePortal {
public:
    // One shortcut as it was requested, whether or not it was then approved. The trigger is the
    // preferred_trigger property, empty when the request carried none.
    struct Binding {
        std::string session;
        std::string id;
        std::string trigger;
    };
    // offersShortcuts false: the portal is there but has no GlobalShortcuts interface.
    // approve false: the user declines every binding.
    FakePortal(bool offersShortcuts, bool approve)
        : offers_(offersShortcuts), approve_(approve), thread_([this] { run(); }) {
        // The predicate covers a portal thread that became ready before this wait began. Passing
        // through mutex_ also makes the pointers run() has set visible here, which activate() and
        // the destructor rely on.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_; });
    }
    ~FakePortal() {
        // The quit runs as a source on the portal's loop. Called directly from this thread, it
        // could come between ready_ being set and g_main_loop_run starting, and the join would
        // then wait forever.
        g_main_context_invoke(
            context_,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    // The user declines the next binding only.
    void declineNext() { declines_ = 1; }
    // Every request is answered this long after it was made, as when the user is asked.
    void answerAfter(std::chrono::milliseconds delay) { delay_ = delay; }
    // How many requests have had their answer.
    int answered() const { return answered_; }

    // Returns a copy, because the portal thread may append to the vector as soon as the lock is
    // released.
    std::vector<Binding> bindings() {
        std::lock_guard lock(mutex_);
        return bindings_;
    }
    std::vector<std::string> closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // The portal reports that the user pressed the shortcut `id` of `session`.
    void activate(const std::string& session, const std::string& id) {
        emitActivated(connection_, session, id);
    }
    // The same signal from another peer on the bus.
    static void emitActivated(GDBusConnection* from, const std::string& session,
                              const std::string& id) {
        // The null destination makes this a broadcast, so listeners have to tell by the sender and
        // the session whether it concerns them. The flush then writes the signal out before the
        // call returns.
        g_dbus_connection_emit_signal(
            from, nullptr, "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.GlobalShortcuts", "Activated",
            g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64(1),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr);
        g_dbus_connection_flush_sync(from, nullptr, nullptr);
    }

private:
    static std::string token(GVariant* options, const char* key) {
        const gchar* value = nullptr;
        // "&s" borrows the string from options, so it is copied into the result before the caller
        // drops its reference. A missing key or a value of another type leaves the pointer null
        // and gives an empty string.
        g_variant_lookup(options, key, "&s", &value);
        return value ? value : "";
    }
    // Turns a unique bus name into a path element by dropping the leading colon and replacing
    // dots: ":1.42" becomes "1_42".
    static std::string senderPart(const gchar* sender) {
        std::string out = sender + 1;
        for (char& c : out)
            if (c == '.') c = '_';
        return out;
    }
    // The answer to a request, after the delay the user takes (on the portal's own loop).
    void respond(const gchar* sender, const std::string& path, guint32 code, GVariant* results) {
        // Holds everything the delayed signal needs, as the caller's sender and path strings may
        // be gone when the timer fires.
        struct Answer {
            std::atomic<int>* answered;
            GDBusConnection* connection;
            std::string sender;
            std::string path;
            GVariant* parameters;
        };
        // Sinking the floating variant gives the Answer a reference of its own, which the destroy
        // callback below releases.
        auto* answer = new Answer{&answered_, connection_, sender, path,
                                  g_variant_ref_sink(g_variant_new("(u@a{sv})", code, results))};
        // The delay is read when the request comes in, so a later answerAfter() leaves answers
        // already queued as they are. Even a delay of zero waits for a later turn of the loop,
        // after call() has returned.
        GSource* later = g_timeout_source_new(static_cast<guint>(delay_.load().count()));
        g_source_set_callback(
            later,
            +[](gpointer data) -> gboolean {
                auto* a = static_cast<Answer*>(data);
                g_dbus_connection_emit_signal(a->connection, a->sender.c_str(), a->path.c_str(),
                                              "org.freedesktop.portal.Request", "Response",
                                              a->parameters, nullptr);
                // Counted once the signal has been handed to the connection, which does not mean
                // the client has handled it yet.
                ++*a->answered;
                return G_SOURCE_REMOVE;
            },
            answer,
            +[](gpointer data) {
                // Runs when the source is destroyed, whether or not it fired, so an answer still
                // waiting at shutdown is freed without being sent.
                auto* a = static_cast<Answer*>(data);
                g_variant_unref(a->parameters);
                delete a;
            });
        g_source_attach(later, context_);
        g_source_unref(later);
    }

    void call(const gchar* sender, const gchar* path, const gchar* interface, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation) {
        const std::string base = "/org/freedesktop/portal/desktop/";
        if (g_strcmp0(interface, "org.freedesktop.portal.Session") == 0) {
            std::lock_guard lock(mutex_);
            // A session is known by its object path, the same string that CreateSession handed
            // out. The object stays exported until run() winds down, so a second Close is recorded
            // as well.
            closed_.push_back(path);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (g_strcmp0(method, "CreateSession") == 0) {
            GVariant* options = g_variant_get_child_value(parameters, 0);
            // With sender ":1.42" and handle_token "abc" this is
            // /org/freedesktop/portal/desktop/request/1_42/abc. The client can work out the path
            // beforehand and subscribe to Response before it calls.
            const std::string request =
                base + "request/" + senderPart(sender) + "/" + token(options, "handle_token");
            const std::string session = base + "session/" + senderPart(sender) + "/" +
                                        token(options, "session_handle_token");
            g_variant_unref(options);
            GError* error = nullptr;
            // Exports the session's own object so that Close on its path comes back to call().
            // This must precede the answer that tells the client the handle.
            sessions_.push_back(g_dbus_connection_register_object(connection_, session.c_str(),
                                                                  info_->interfaces[1], &vtable_,
                                                                  this, nullptr, &error));
            g_clear_error(&error);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", request.c_str()));
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&results, "{sv}", "session_handle",
                                  g_variant_new_string(session.c_str()));
            respond(sender, request, 0, g_variant_builder_end(&results));
            return;
        }
        // BindShortcuts
        const gchar* session = nullptr;
        GVariant* shortcuts = nullptr;
        GVariant* options = nullptr;
        // The session string is borrowed from parameters, while shortcuts and options are new
        // references released below. The parent window is skipped.
        g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, nullptr,
                      &options);
        const std::string request =
            base + "request/" + senderPart(sender) + "/" + token(options, "handle_token");
        GVariantBuilder bound;
        g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        // g_variant_iter_loop releases properties on each turn, so leaving this loop early would
        // leak the current one.
        while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &properties)) {
            {
                std::lock_guard lock(mutex_);
                // Recorded before the decision is made, so bindings() also lists the ones that are
                // declined.
                bindings_.push_back({session, id, token(properties, "preferred_trigger")});
            }
            g_variant_builder_add(&bound, "(s@a{sv})", id,
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        }
        g_variant_unref(shortcuts);
        g_variant_unref(options);
        // The exchange uses up declineNext() for this whole request, however many shortcuts it
        // holds. When approve_ is false it is not reached and the pending decline stays set.
        const bool approve = approve_ && declines_.exchange(0) == 0;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // On approval the builder's contents move into the results; on a decline it has to be
        // cleared to free them, and the response carries code 1 with an empty dictionary.
        if (approve)
            g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
        else
            g_variant_builder_clear(&bound);
        respond(sender, request, approve ? 0 : 1, g_variant_builder_end(&results));
    }

    void run() {
        context_ = g_main_context_new();
        // GDBus dispatches calls on the context that is the thread default when an object is
        // registered. Without this push they would go to the global default context instead of
        // this loop.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // Opens a separate connection rather than the shared one from g_bus_get, so the portal has
        // a unique name different from that of the shell under test.
        connection_ = g_dbus_connection_new_for_address_sync(
            getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        info_ = g_dbus_node_info_new_for_xml(kPortalIntrospection, nullptr);
        vtable_.method_call = +[](GDBusConnection*, const gchar* sender, const gchar* path,
                                  const gchar* interface, const gchar* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<FakePortal*>(self)->call(sender, path, interface, method, parameters,
                                                 invocation);
        };
        // The description has a single readable property, version, so the property name is not
        // looked at.
        vtable_.get_property =
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                gpointer) -> GVariant* { return g_variant_new_uint32(1); };
        guint object = 0;
        if (offers_)
            object = g_dbus_connection_register_object(
                connection_, "/org/freedesktop/portal/desktop", info_->interfaces[0], &vtable_,
                this, nullptr, nullptr);
        // The name is requested after the object is exported, so a client that sees the name
        // appear can call it at once. It is requested even when offers_ is false.
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
        g_main_loop_run(loop_);
        // The loop has ended, so no call can add to sessions_ any more.
        for (guint s : sessions_) g_dbus_connection_unregister_object(connection_, s);
        if (object) g_dbus_connection_unregister_object(connection_, object);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(info_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    bool offers_;
    bool approve_;
    std::atomic<int> declines_ = 0;
    std::atomic<int> answered_ = 0;
    std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    std::vector<Binding> bindings_;
    std::vector<std::string> closed_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    GDBusInterfaceVTable vtable_{};
    // Touched on the portal thread alone, by call() and by the end of run(), and therefore not
    // guarded by mutex_.
    std::vector<guint> sessions_;
    // Has to stay the last member: the thread starts during initialization and run() uses the
    // members above, which must be constructed by then.
    std::thread thread_;
};

}  // namespace nimbal::test

// The global hotkey through the desktop portal's GlobalShortcuts, against a fake portal that
// owns the portal's name on the test's own session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "StudioShell/Preferences/GlobalHotkey.h"
#include "StudioShell/Preferences/HotkeyStatus.h"
#include "StudioShell/Preferences/Preferences.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "Support/TestSupport.h"

using namespace nimbal;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kIntrospection = R"xml(<node>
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

// The portal, on a thread and connection of its own, as a separate service would be.
class FakePortal {
public:
    struct Binding {
        std::string session;
        std::string id;
        std::string trigger;
    };
    // offersShortcuts false: the portal is there but has no GlobalShortcuts interface.
    // approve false: the user declines every binding.
    FakePortal(bool offersShortcuts, bool approve)
        : offers_(offersShortcuts), approve_(approve), thread_([this] { run(); }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_; });
    }
    ~FakePortal() {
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
        g_variant_lookup(options, key, "&s", &value);
        return value ? value : "";
    }
    static std::string senderPart(const gchar* sender) {
        std::string out = sender + 1;
        for (char& c : out)
            if (c == '.') c = '_';
        return out;
    }
    void respond(const gchar* sender, const std::string& path, guint32 code, GVariant* results) {
        g_dbus_connection_emit_signal(connection_, sender, path.c_str(),
                                      "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", code, results), nullptr);
    }

    void call(const gchar* sender, const gchar* path, const gchar* interface, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation) {
        const std::string base = "/org/freedesktop/portal/desktop/";
        if (g_strcmp0(interface, "org.freedesktop.portal.Session") == 0) {
            std::lock_guard lock(mutex_);
            closed_.push_back(path);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (g_strcmp0(method, "CreateSession") == 0) {
            GVariant* options = g_variant_get_child_value(parameters, 0);
            const std::string request =
                base + "request/" + senderPart(sender) + "/" + token(options, "handle_token");
            const std::string session = base + "session/" + senderPart(sender) + "/" +
                                        token(options, "session_handle_token");
            g_variant_unref(options);
            GError* error = nullptr;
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
        while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &properties)) {
            {
                std::lock_guard lock(mutex_);
                bindings_.push_back({session, id, token(properties, "preferred_trigger")});
            }
            g_variant_builder_add(&bound, "(s@a{sv})", id,
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        }
        g_variant_unref(shortcuts);
        g_variant_unref(options);
        const bool approve = approve_ && declines_.exchange(0) == 0;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (approve)
            g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
        else
            g_variant_builder_clear(&bound);
        respond(sender, request, approve ? 0 : 1, g_variant_builder_end(&results));
    }

    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        connection_ = g_dbus_connection_new_for_address_sync(
            getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        vtable_.method_call = +[](GDBusConnection*, const gchar* sender, const gchar* path,
                                  const gchar* interface, const gchar* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<FakePortal*>(self)->call(sender, path, interface, method, parameters,
                                                 invocation);
        };
        vtable_.get_property =
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                gpointer) -> GVariant* { return g_variant_new_uint32(1); };
        guint object = 0;
        if (offers_)
            object = g_dbus_connection_register_object(
                connection_, "/org/freedesktop/portal/desktop", info_->interfaces[0], &vtable_,
                this, nullptr, nullptr);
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
    std::vector<guint> sessions_;
    std::thread thread_;
};

Hotkey hotkey(const std::string& code, bool command, bool option, bool control) {
    return Hotkey::make(code, command, option, control, false).value();
}

}  // namespace

TEST(PortalHotkey, BindsThroughTheSessionsAndAnActivationIsAPress) {
    test::GuiSession gui;
    FakePortal portal(true, true);
    GlobalHotkey key(GlobalHotkey::Path::portal);
    int presses = 0;
    key.onPress = [&] { ++presses; };

    ASSERT_EQ(key.registerHotkey(hotkey("KeyK", true, true, false)), HotkeyStatus::ok);
    auto bindings = portal.bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].id, "show-window");
    EXPECT_EQ(bindings[0].trigger, "ALT+LOGO+k");
    const std::string first = bindings[0].session;

    // An impostor on the bus is not the portal.
    GDBusConnection* other = g_dbus_connection_new_for_address_sync(
        gui.busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(other);
    FakePortal::emitActivated(other, first, "show-window");
    portal.activate(first, "another-id");
    portal.activate(first, "show-window");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presses > 0; }, 10s));
    // Whatever came before the portal's own signal has been handled by now.
    EXPECT_EQ(presses, 1);

    // A new shortcut closes the first session; the old session's activations no longer count.
    ASSERT_EQ(key.registerHotkey(hotkey("KeyJ", false, true, true)), HotkeyStatus::ok);
    bindings = portal.bindings();
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[1].trigger, "CTRL+ALT+j");
    EXPECT_NE(bindings[1].session, first);
    EXPECT_EQ(portal.closed(), std::vector<std::string>{first});
    portal.activate(first, "show-window");
    portal.activate(bindings[1].session, "show-window");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return presses > 1; }, 10s));
    test::runMainLoopFor(100ms);
    EXPECT_EQ(presses, 2);

    EXPECT_EQ(key.registerHotkey(std::nullopt), HotkeyStatus::ok);
    EXPECT_EQ(portal.closed().size(), 2u);
    g_object_unref(other);
}

TEST(PortalHotkey, ADeclinedBindingFailsAndThePreviousShortcutIsBoundAgain) {
    test::GuiSession gui;
    test::TempHome home;
    FakePortal portal(true, true);
    Preferences prefs(std::make_shared<DefaultsStore>("app.nimbal.Tests"),
                      GlobalHotkey::Path::portal);
    int presses = 0;
    prefs.hotkey().onPress = [&] { ++presses; };
    ASSERT_EQ(prefs.set("hotkey", json{{"code", "KeyK"}, {"meta", true}, {"alt", true}}),
              std::nullopt);

    portal.declineNext();
    EXPECT_EQ(prefs.set("hotkey", json{{"code", "KeyJ"}, {"ctrl", true}, {"alt", true}}),
              "The desktop refused ⌃⌥J (-3).");
    EXPECT_EQ(prefs.snapshot()["hotkey"], json("⌥⌘K"));
    const auto bindings = portal.bindings();
    ASSERT_EQ(bindings.size(), 3u);
    EXPECT_EQ(bindings[1].trigger, "CTRL+ALT+j");
    EXPECT_EQ(bindings[2].trigger, "ALT+LOGO+k") << "the previous one is bound again";
    // Both sessions before the last were closed: the refused one and the replaced one.
    EXPECT_EQ(portal.closed(),
              (std::vector<std::string>{bindings[0].session, bindings[1].session}));
    portal.activate(bindings[2].session, "show-window");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return presses == 1; }, 10s));
}

TEST(PortalHotkey, WithoutShortcutsInThePortalTheStoreSaysSo) {
    test::GuiSession gui;
    test::TempHome home;
    // First no portal at all, then one that has no GlobalShortcuts.
    for (bool portalRuns : {false, true}) {
        std::unique_ptr<FakePortal> portal;
        if (portalRuns) portal = std::make_unique<FakePortal>(false, true);
        Preferences prefs(std::make_shared<DefaultsStore>("app.nimbal.Tests"),
                          GlobalHotkey::Path::portal);
        EXPECT_EQ(prefs.set("hotkey", json{{"code", "KeyK"}, {"meta", true}, {"alt", true}}),
                  "This desktop does not let apps set a global shortcut, so ⌥⌘K cannot be used.")
            << portalRuns;
        EXPECT_EQ(prefs.set("hotkey", nullptr), std::nullopt);
        if (portal) {
            EXPECT_TRUE(portal->bindings().empty());
        }
    }
}

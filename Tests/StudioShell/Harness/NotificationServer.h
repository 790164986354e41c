/*
 * Turns each Notify call into a stored Notice and replies with a fresh id, which a test can pass
 * to invoke() to emit the matching ActionInvoked signal. Calls arrive through a GDBus vtable that
 * forwards them to call(), and they are dispatched while the main loop turns, so the records carry
 * no lock. The constructor exports the object, claims the bus name and turns the loop until the
 * name has an owner; the destructor undoes these steps in reverse order.
 */
#pragma once
// A desktop's notification server on the test's session bus: it owns
// org.freedesktop.Notifications on a connection of its own, records every notification it is
// sent, and presses their buttons as a user would (ActionInvoked). It answers from the main
// context of this process, so a test turns the main loop while the shell talks to it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "StudioShell/Harness/PanelHarness.h"
#include "Support/TestSupport.h"

namespace nimbal::test {

// GDBus checks calls against this description before they reach call(), so the Notify signature
// here and the format string that unpacks it there have to change together.
inline constexpr const char* kNotificationsIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" name="capabilities" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u" name="id"/><arg type="s" name="action_key"/></signal>
    <signal name="NotificationClosed"><arg type="u" name="id"/><arg type="u" name="reason"/></signal>
  </interface>
</node>)xml";

class NotificationServer {
public:
    // Owns copies of the strings, since the message they came in is released after the call. The
    // title is the summary argument of Notify.
    struct Notice {
        std::uint32_t id = 0;
        std::string title;
        std::string body;
        // Key, label, key, label, ... as sent.
        std::vector<std::string> actions;
        // The string hints ("desktop-entry").
        std::map<std::string, std::string> hints;
    };

    NotificationServer() {
        info_ = g_dbus_node_info_new_for_xml(kNotificationsIntrospection, nullptr);
        // Shared by all instances, as it holds no state of its own; the server a call belongs to
        // comes in as the user data given at registration.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char*, const char*, const char*, const char* method,
                GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
                static_cast<NotificationServer*>(data)->call(method, args, invocation);
            },
            nullptr,
            nullptr,
            {}};
        // Exported before the name is claimed, so a client that reacts to the new owner finds the
        // object in place.
        object_ = g_dbus_connection_register_object(bus_.get(), kPath, info_->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(bus_.get(), kName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                              nullptr, nullptr, nullptr, nullptr);
        // Claiming the name is asynchronous and needs the loop to turn. A timeout fails the test
        // but still lets the constructor finish.
        EXPECT_TRUE(
            runMainLoopUntil([&] { return bus_.hasOwner(kName); }, std::chrono::seconds(10)));
    }
    ~NotificationServer() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_.get(), object_);
        g_dbus_node_info_unref(info_);
    }
    // The registered object holds this pointer, and a copy would also release the same ids a
    // second time.
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // Refers to the live vector: a Notify handled in a later turn of the main loop may move the
    // elements, so references to single notices should not be kept across one.
    const std::vector<Notice>& notices() const { return notices_; }

    // The user pressed the button `action` (its key) of notification `id`.
    void invoke(std::uint32_t id, const std::string& action) {
        // Broadcast to all listeners with no check that the id or the key was ever sent, so a test
        // can also press a button that does not exist.
        g_dbus_connection_emit_signal(bus_.get(), nullptr, kPath, kName, "ActionInvoked",
                                      g_variant_new("(us)", id, action.c_str()), nullptr);
        g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    }

private:
    static constexpr const char* kName = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";

    void call(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation) {
        if (method == "Notify") {
            Notice n;
            const char *title = nullptr, *body = nullptr;
            GVariant* actions = nullptr;
            GVariant* hints = nullptr;
            // Null skips the application name, replaces_id, icon and timeout. Because replaces_id
            // is ignored, a notification that replaces number 1 is stored as a second notice with
            // id 2.
            g_variant_get(args, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &title, &body,
                          &actions, &hints, nullptr);
            // Counting starts at 1, which keeps 0 free: in Notify a replaces_id of 0 means that
            // nothing is replaced.
            n.id = ++last_;
            n.title = title;
            n.body = body;
            // Only the array is allocated here; its strings belong to actions, so they are copied
            // before that is released and g_free is enough for the rest.
            const gchar** keys = g_variant_get_strv(actions, nullptr);
            for (const gchar** k = keys; *k; ++k) n.actions.emplace_back(*k);
            g_free(keys);
            GVariantIter it;
            g_variant_iter_init(&it, hints);
            const char* key = nullptr;
            GVariant* value = nullptr;
            // Unlike g_variant_iter_loop, this hands over a new reference to value on each turn,
            // which is released below. Hints of other types, such as a byte or a boolean, are
            // passed over.
            while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                    n.hints[key] = g_variant_get_string(value, nullptr);
                g_variant_unref(value);
            }
            g_variant_unref(actions);
            g_variant_unref(hints);
            notices_.push_back(std::move(n));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", last_));
        } else if (method == "GetCapabilities") {
            // Listing "actions" tells clients that buttons are supported. The "^as" format reads
            // up to the closing null.
            const char* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (method == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
        } else {
            // CloseNotification ends here with an empty reply: the notice stays in notices() and
            // no NotificationClosed signal is sent.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    BusClient bus_;
    GDBusNodeInfo* info_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    std::uint32_t last_ = 0;
    std::vector<Notice> notices_;
};

}  // namespace nimbal::test

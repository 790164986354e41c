#pragma once
// A panel's org.kde.StatusNotifierWatcher and nothing else, on a connection of its own: it
// takes the items that register and remembers them. Quicker than a real panel where a test
// only needs a desktop that can show a status item. It answers from the main context of this
// process, so a test turns the main loop while the shell registers.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StudioShell/Harness/PanelHarness.h"
#include "Support/TestSupport.h"

namespace nimbal::test {

class FakeStatusWatcher {
public:
    FakeStatusWatcher() {
        info_ = g_dbus_node_info_new_for_xml(R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
  </interface>
</node>)xml",
                                             nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char* sender, const char*, const char*, const char*,
                GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
                const char* service = nullptr;
                g_variant_get(args, "(&s)", &service);
                static_cast<FakeStatusWatcher*>(data)->items_.push_back(std::string(service) + "@" +
                                                                        sender);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        object_ = g_dbus_connection_register_object(bus_.get(), "/StatusNotifierWatcher",
                                                    info_->interfaces[0], &vtable, this, nullptr,
                                                    nullptr);
        owner_ = g_bus_own_name_on_connection(bus_.get(), kName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                              nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(
            runMainLoopUntil([&] { return bus_.hasOwner(kName); }, std::chrono::seconds(10)));
    }
    ~FakeStatusWatcher() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_.get(), object_);
        g_dbus_node_info_unref(info_);
    }
    FakeStatusWatcher(const FakeStatusWatcher&) = delete;
    FakeStatusWatcher& operator=(const FakeStatusWatcher&) = delete;

    // "service@sender" for each registration.
    const std::vector<std::string>& items() const { return items_; }

private:
    static constexpr const char* kName = "org.kde.StatusNotifierWatcher";

    BusClient bus_;
    GDBusNodeInfo* info_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    std::vector<std::string> items_;
};

}  // namespace nimbal::test

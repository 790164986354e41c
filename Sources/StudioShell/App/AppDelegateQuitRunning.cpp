// `--quit`, the desktop entry's Quit action: the running instance is asked over the session bus
// to activate its "app.quit" action.
#include <gio/gio.h>

#include <string_view>

#include "GLibBase/GObjectPtr.h"
#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/platform/SystemLog.h"

namespace nimbal {

namespace {

constexpr const char* kQuit = "quit";

// Where GApplication exports the actions of the application `id`.
std::string objectPathOf(const std::string& id) {
    std::string path = "/" + id;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

}  // namespace

std::optional<int> AppDelegate::quitRunningInstance(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != "--quit") return std::nullopt;
    const auto id = Bundle::main().identifier();
    if (!id || !g_application_id_is_valid(id->c_str())) return 0;
    GError* error = nullptr;
    auto bus =
        GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        SystemLog::write(std::string("[shell] --quit: no session bus: ") + error->message);
        g_clear_error(&error);
        return 1;
    }
    // Sent to the instance that owns the name; none running is nothing to quit. Nothing is
    // started to take the call.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), id->c_str(), objectPathOf(*id).c_str(), "org.gtk.Actions", "Activate",
        g_variant_new("(s@av@a{sv})", kQuit,
                      g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    int status = 0;
    if (reply) {
        g_variant_unref(reply);
    } else if (!g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) &&
               !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
        SystemLog::write(std::string("[shell] --quit: the running instance did not answer: ") +
                         error->message);
        status = 1;
    }
    g_clear_error(&error);
    return status;
}

}  // namespace nimbal

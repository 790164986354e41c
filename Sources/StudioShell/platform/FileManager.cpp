/*
 * Shows a folder through two chained asynchronous D-Bus steps: reveal turns the path into a URI
 * and asks for the session bus, gotBus sends ShowItems over it, and called looks at the reply. One
 * heap-allocated Pending carries the URI along: each step releases it into the callback's data
 * pointer and the next takes it back into a unique_ptr, so it has one owner at a time. A failure
 * in either step ends in fallBack, which logs the reason and opens the same URI with the default
 * handler.
 */
#include "StudioShell/platform/FileManager.h"

#include <gio/gio.h>

#include <memory>
#include <string>

#include "GLibBase/GObjectPtr.h"
#include "GLibBase/MainThread.h"
#include "StudioShell/platform/Desktop.h"
#include "StudioShell/platform/SystemLog.h"

namespace nimbal::FileManager {

namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";

// What travels through the two asynchronous steps (bus, then call).
struct Pending {
    std::string uri;
};

void fallBack(std::unique_ptr<Pending> pending, GError* error) {
    SystemLog::write(std::string("[shell] the file manager did not show the data folder: ") +
                     (error ? error->message : "no session bus"));
    DesktopServices::openURI(pending->uri);
}

void called(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    // fallBack only reads the error, so it is still owned here and must be cleared after the call,
    // not before.
    fallBack(std::move(pending), error);
    g_clear_error(&error);
}

void gotBus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &error));
    if (!bus) {
        fallBack(std::move(pending), error);
        g_clear_error(&error);
        return;
    }
    const char* uris[] = {pending->uri.c_str(), nullptr};
    // "^as" copies the strings into the variant, so the call does not depend on pending's text;
    // the empty string is the startup id. The variant is floating and the call takes it over, so
    // it is not unreferenced here.
    GVariant* args = g_variant_new("(^ass)", uris, "");
    // Auto-start allowed: desktops start their file manager on demand through the bus.
    g_dbus_connection_call(bus.get(), kName, kPath, kName, "ShowItems", args, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, called, pending.release());
}

}  // namespace

void reveal(const std::filesystem::path& folder) {
    assertMainThread();
    auto file = GObjectPtr<GFile>::adopt(g_file_new_for_path(folder.c_str()));
    gchar* uri = g_file_get_uri(file.get());
    auto pending = std::make_unique<Pending>(Pending{uri});
    g_free(uri);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, gotBus, pending.release());
}

}  // namespace nimbal::FileManager

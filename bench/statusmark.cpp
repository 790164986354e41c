// CPU of the status item, in-process on a private display and bus, against a peer measured in
// the same run: a bare 10 Hz timer that tells the bus of a new icon each tick (the least any
// animated tray icon does). Modes: "animating" (installed, the engine generating) and "idle"
// (installed, the window hidden so the engine poll runs, the engine idle).
// Usage: bench.statusmark <mode> <seconds>; prints "cpu <percent of one core>".
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "BenchHost.h"
#include "ModelNames/ModelNames.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/StatusItem/TrayItem.h"

using namespace nimbal;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

void runFor(double seconds) {
    bool done = false;
    g_timeout_add(
        static_cast<guint>(seconds * 1000),
        +[](gpointer d) -> gboolean {
            *static_cast<bool*>(d) = true;
            return G_SOURCE_REMOVE;
        },
        &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s animating|idle|peer <seconds> <fixture host.js>\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const double seconds = std::stod(argv[2]);
    gtk_init(nullptr, nullptr);

    if (mode == "peer") {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        g_timeout_add(
            100,
            +[](gpointer b) -> gboolean {
                g_dbus_connection_emit_signal(static_cast<GDBusConnection*>(b), nullptr,
                                              "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                              "NewIcon", nullptr, nullptr);
                return G_SOURCE_CONTINUE;
            },
            bus);
        const double start = cpuSeconds();
        runFor(seconds);
        std::printf("cpu %.4f\n", 100.0 * (cpuSeconds() - start) / seconds);
        return 0;
    }

    const std::string host = argv[3];
    auto started = bench::startBenchHost(host);
    if (!started) {
        std::fprintf(stderr, "the fixture host did not start\n");
        return 1;
    }
    auto backend = started->backend;
    auto live = started->live;
    auto bar = TrayItem::make(live, std::make_unique<ModelNames>(std::nullopt));

    // The fixture host answers what it is told; the engine generates only when animating.
    bool told = false;
    const std::string state = mode == "animating"
                                  ? R"({"status":"ready","generating":true,"model":{"id":"m"}})"
                                  : R"({"status":"idle"})";
    struct Reply {
        static Decoded<Reply> decode(const nlohmann::json&) { return Reply{}; }
    };
    backend->request<Reply>("/test/reply", "POST",
                            nlohmann::json{{"route", "GET /api/state"}, {"body", state}},
                            [&](Expected<Reply, RequestError>) { told = true; });
    while (!told) g_main_context_iteration(nullptr, TRUE);
    bool read = false;
    live->refreshEngine([&] { read = true; });
    while (!read) g_main_context_iteration(nullptr, TRUE);

    bar->install();
    if (mode == "idle") bar->windowVisibilityChanged(false);
    runFor(1.0);  // settle: registration, first pictures
    const double start = cpuSeconds();
    runFor(seconds);
    const double used = cpuSeconds() - start;
    if (mode == "animating" && !bar->hasMarkTimer())
        std::fprintf(stderr, "the mark did not animate\n");
    std::printf("cpu %.4f\n", 100.0 * used / seconds);
    bool stopped = false;
    backend->stop([&] { stopped = true; });
    while (!stopped) g_main_context_iteration(nullptr, TRUE);
    return 0;
}

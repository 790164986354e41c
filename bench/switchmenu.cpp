// The status menu's switch submenu over a long model list, in-process on the bench's display and
// bus, against the real host (started with the environment given, so on its models folder). A
// client on a thread of its own plays the panel over dbusmenu and times AboutToShow + GetLayout:
//   unranked  the submenu asked for while its list has not been ranked yet (the ranking is in
//             the answer), once the host's list has reached the menu;
//   switch    the submenu at each of <openings> openings made as a panel makes them (the root's
//             AboutToShow, GetLayout and "opened" first), median and worst;
//   root      the root's pair at those openings, the peer: a menu of a bounded number of rows;
//   arrived   with <add.gguf>, the submenu shown at once after a new list (that file added)
//             reached the open menu.
//   read      the model list's read at an opening (LiveState::refreshModels to its answer
//             handled): a first read, the whole list parsed, and a read of the unchanged list,
//             which the host answers 304; medians of <openings> each.
// Usage: bench.switchmenu <host.js> <page model-name.js> <openings> [add.gguf]
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "ModelNames/ModelNames.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/StatusItem/StatusNotifierItem.h"
#include "StudioShell/StatusItem/TrayItem.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/ProcessEnvironment.h"

using namespace nimbal;

namespace {

struct Reply {
    static Decoded<Reply> decode(const nlohmann::json&) { return Reply{}; }
};

constexpr const char* kMenuIface = "com.canonical.dbusmenu";

double nowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Client {
    GDBusConnection* bus;
    std::string name;

    GVariant* call(const char* method, GVariant* args) const {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), TrayItem::menuPath, kMenuIface,
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  30000, nullptr, &error);
        if (!r) {
            std::fprintf(stderr, "%s failed: %s\n", method, error->message);
            g_clear_error(&error);
        }
        return r;
    }
    void aboutToShow(int id) const {
        if (GVariant* r = call("AboutToShow", g_variant_new("(i)", id))) g_variant_unref(r);
    }
    void event(int id, const char* what) const {
        GVariant* r = call("Event", g_variant_new("(isvu)", id, what, g_variant_new_int32(0), 0u));
        if (r) g_variant_unref(r);
    }
    // The layout under `id`: its children's ids and labels.
    std::vector<std::pair<int, std::string>> layout(int id) const {
        const char* all[] = {nullptr};
        std::vector<std::pair<int, std::string>> out;
        GVariant* reply = call("GetLayout", g_variant_new("(ii^as)", id, -1, all));
        if (!reply) return out;
        GVariant* node = nullptr;
        guint revision = 0;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &node);
        GVariant* children = g_variant_get_child_value(node, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 childId = 0;
            GVariant* props = nullptr;
            g_variant_get_child(child, 0, "i", &childId);
            props = g_variant_get_child_value(child, 1);
            const gchar* label = nullptr;
            std::string text;
            if (g_variant_lookup(props, "label", "&s", &label)) text = label;
            out.emplace_back(childId, text);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(node);
        g_variant_unref(reply);
        return out;
    }
};

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs.empty() ? 0 : xs[xs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <host.js> <model-name.js> <openings>\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1];
    const std::string script = argv[2];
    const int openings = std::max(1, std::atoi(argv[3]));
    const std::string addFile = argc > 4 ? argv[4] : "";
    gtk_init(nullptr, nullptr);

    auto started = bench::startBenchHost(host);
    if (!started) {
        std::fprintf(stderr, "the host did not start\n");
        return 1;
    }
    auto backend = started->backend;
    auto live = started->live;
    auto bar = TrayItem::make(live, std::make_unique<ModelNames>(script));
    bar->install();
    if (!bar->item()) return 1;

    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* clientBus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    if (!clientBus) {
        std::fprintf(stderr, "no client bus: %s\n", error ? error->message : "?");
        return 1;
    }
    const Client client{clientBus, bar->item()->busName()};

    std::atomic<bool> done{false};
    std::atomic<std::size_t> listed{0};
    live->observe([&] { listed = live->models().size(); });
    std::vector<double> switchMs, rootMs;
    double unrankedMs = 0, arrivedMs = 0;
    std::size_t rows = 0;
    bool failed = false;
    int switchId = -1;
    std::thread panel([&] {
        auto openRoot = [&] {
            client.aboutToShow(0);
            const auto root = client.layout(0);
            client.event(0, "opened");
            for (const auto& [id, label] : root)
                if (label == "Load Model" || label == "Switch Model") switchId = id;
        };
        auto showSwitch = [&] {
            const double t0 = nowMs();
            client.aboutToShow(switchId);
            rows = client.layout(switchId).size();
            const double ms = nowMs() - t0;
            client.event(switchId, "opened");
            client.event(switchId, "closed");
            return ms;
        };
        // The host's list reaches the menu after an opening asks for it.
        const double deadline = nowMs() + 60000;
        while (listed == 0 && nowMs() < deadline) {
            openRoot();
            client.event(0, "closed");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (switchId < 0 || listed == 0) {
            failed = true;
        } else {
            // The submenu asked for with its list not ranked yet: the ranking is in its answer.
            unrankedMs = showSwitch();
            // Openings as a panel makes them: the root, then the submenu.
            for (int i = 0; i < openings; ++i) {
                const double t0 = nowMs();
                openRoot();
                rootMs.push_back(nowMs() - t0);
                switchMs.push_back(showSwitch());
                client.event(0, "closed");
            }
            // A new list arriving while the menu is open, its submenu shown at once.
            if (!addFile.empty()) {
                const std::size_t before = listed;
                MainQueue::post([&] {
                    backend->request<Reply>("/api/models/add", "POST",
                                            nlohmann::json{{"paths", {addFile}}},
                                            [](Expected<Reply, RequestError>) {});
                });
                while (listed == before && nowMs() < deadline + 60000) {
                    openRoot();
                    for (int i = 0; i < 100 && listed == before; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    if (listed != before) break;
                    client.event(0, "closed");
                }
                arrivedMs = showSwitch();
                client.event(0, "closed");
            }
        }
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    panel.join();
    g_object_unref(clientBus);
    if (failed || switchMs.empty()) {
        std::fprintf(stderr, "the switch submenu was not found\n");
        return 1;
    }
    std::printf("unranked %.2f\n", unrankedMs);
    if (!addFile.empty()) std::printf("arrived %.2f\n", arrivedMs);
    std::printf("switch %.2f %.2f\n", median(switchMs),
                *std::max_element(switchMs.begin(), switchMs.end()));
    std::printf("root %.2f %.2f\n", median(rootMs),
                *std::max_element(rootMs.begin(), rootMs.end()));
    std::printf("rows %zu\nknown %zu\n", rows, live->models().size());
    // Each first read on a live state of its own, which then reads the unchanged list.
    auto timedRead = [](LiveState& state) {
        bool read = false;
        const double t0 = nowMs();
        state.refreshModels([&] { read = true; });
        while (!read) g_main_context_iteration(nullptr, TRUE);
        return nowMs() - t0;
    };
    std::vector<double> firstMs, unchangedMs;
    for (int i = 0; i < openings; ++i) {
        auto fresh = std::make_shared<LiveState>();
        fresh->setBackend(backend);
        firstMs.push_back(timedRead(*fresh));
        unchangedMs.push_back(timedRead(*fresh));
        if (fresh->models().size() != live->models().size()) {
            std::fprintf(stderr, "a read of the list found %zu models\n", fresh->models().size());
            return 1;
        }
    }
    std::printf("read %.2f %.2f\n", median(firstMs), median(unchangedMs));
    bool stopped = false;
    backend->stop([&] { stopped = true; });
    while (!stopped) g_main_context_iteration(nullptr, TRUE);
    return 0;
}

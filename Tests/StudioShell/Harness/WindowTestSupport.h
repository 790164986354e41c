#pragma once
// Helpers for the window and page tests: a GUI session with GTK up, loopback servers that
// count what reaches them, synchronous script evaluation, and real clicks through xdotool.
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/Window/StudioWebView.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "Support/TestSupport.h"

namespace nimbal::test {

using namespace std::chrono_literals;

// A private display and bus, a private HOME, GTK initialised on that display.
struct Gui {
    GuiSession session;
    TempHome home;
    Gui() {
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("gtk_init failed");
        // The desktop's look, whatever the machine running the tests uses.
        g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita",
                     "gtk-application-prefer-dark-theme", FALSE, nullptr);
    }
    std::shared_ptr<DefaultsStore> defaults() const {
        return std::make_shared<DefaultsStore>("app.nimbal.Tests");
    }
    StudioWebView::Options viewOptions() const {
        return {home.data() / "app.nimbal.Tests/WebsiteData",
                home.cache() / "app.nimbal.Tests/WebCache", false};
    }
};

// An HTTP server on a loopback address (on a given port, or any free one) that answers from a
// table of paths and records every request path it sees.
class LoopbackServer {
public:
    explicit LoopbackServer(const std::string& address = "127.0.0.1", int port = 0) {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(
            server_, nullptr,
            +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
                auto* self = static_cast<LoopbackServer*>(data);
                self->seen.push_back(path);
                auto it = self->pages.find(path);
                if (it == self->pages.end()) {
                    soup_server_message_set_status(msg, 404, nullptr);
                    return;
                }
                soup_server_message_set_status(msg, 200, nullptr);
                soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY,
                                                 it->second.data(), it->second.size());
            },
            this, nullptr);
        GInetAddress* inet = g_inet_address_new_from_string(address.c_str());
        GSocketAddress* sa = g_inet_socket_address_new(inet, port);
        GError* error = nullptr;
        if (!soup_server_listen(server_, sa, SoupServerListenOptions(0), &error))
            throw std::runtime_error(std::string("listen: ") + error->message);
        g_object_unref(sa);
        g_object_unref(inet);
        GSList* listeners = soup_server_get_listeners(server_);
        GSocketAddress* local = g_socket_get_local_address(G_SOCKET(listeners->data), nullptr);
        this->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
        g_object_unref(local);
        g_slist_free(listeners);
        const bool v6 = address.find(':') != std::string::npos;
        base = "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(this->port) +
               "/";
    }
    ~LoopbackServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::map<std::string, std::string> pages;
    std::vector<std::string> seen;
    int port = 0;
    std::string base;

private:
    SoupServer* server_ = nullptr;
};

// A bare TCP listener that counts connections and keeps them open without answering: the
// strictest witness that nothing at all reached an address.
class ConnectionCounter {
public:
    explicit ConnectionCounter(const std::string& address, int port = 0) {
        service_ = g_socket_service_new();
        GInetAddress* inet = g_inet_address_new_from_string(address.c_str());
        GSocketAddress* sa = g_inet_socket_address_new(inet, port);
        GSocketAddress* effective = nullptr;
        GError* error = nullptr;
        if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), sa, G_SOCKET_TYPE_STREAM,
                                           G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &error))
            throw std::runtime_error(std::string("listen: ") + error->message);
        this->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
        g_object_unref(effective);
        g_object_unref(sa);
        g_object_unref(inet);
        g_signal_connect(service_, "incoming",
                         G_CALLBACK(+[](GSocketService*, GSocketConnection* c, GObject*,
                                        gpointer data) -> gboolean {
                             auto* self = static_cast<ConnectionCounter*>(data);
                             self->open_.push_back(G_SOCKET_CONNECTION(g_object_ref(c)));
                             ++self->connections;
                             self->readMore(G_IO_STREAM(c));
                             return TRUE;
                         }),
                         this);
        g_socket_service_start(service_);
        this->address = address;
    }
    ~ConnectionCounter() {
        g_socket_service_stop(service_);
        g_socket_listener_close(G_SOCKET_LISTENER(service_));
        g_signal_handlers_disconnect_by_data(service_, this);
        for (auto* c : open_) g_object_unref(c);
        g_object_unref(service_);
    }
    ConnectionCounter(const ConnectionCounter&) = delete;
    ConnectionCounter& operator=(const ConnectionCounter&) = delete;

    std::string address;
    int port = 0;
    int connections = 0;
    // Bytes that arrived on any connection: a request, or a TLS handshake.
    std::shared_ptr<size_t> received = std::make_shared<size_t>(0);

private:
    void readMore(GIOStream* stream) {
        struct Read {
            std::weak_ptr<size_t> received;
            GIOStream* stream;
            char buffer[4096];
        };
        auto* r = new Read{received, G_IO_STREAM(g_object_ref(stream)), {}};
        g_input_stream_read_async(
            g_io_stream_get_input_stream(stream), r->buffer, sizeof r->buffer, G_PRIORITY_DEFAULT,
            nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Read> r(static_cast<Read*>(data));
                gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
                auto received = r->received.lock();
                if (n > 0 && received) {
                    *received += static_cast<size_t>(n);
                    auto* again = new Read{r->received, G_IO_STREAM(g_object_ref(r->stream)), {}};
                    g_input_stream_read_async(G_INPUT_STREAM(source), again->buffer,
                                              sizeof again->buffer, G_PRIORITY_DEFAULT, nullptr,
                                              reinterpret_cast<GAsyncReadyCallback>(
                                                  +[](GObject*, GAsyncResult*, gpointer) {}),
                                              again);
                }
                g_object_unref(r->stream);
            },
            r);
    }

    GSocketService* service_ = nullptr;
    std::vector<GSocketConnection*> open_;
};

// Evaluates a script and waits for its value.
inline StudioWebView::EvalResult evaluate(StudioWebView& view, const std::string& script,
                                          std::chrono::milliseconds timeout = 10s) {
    std::optional<StudioWebView::EvalResult> result;
    view.evaluate(script, [&](StudioWebView::EvalResult r) { result = std::move(r); });
    if (!runMainLoopUntil([&] { return result.has_value(); }, timeout))
        return unexpected(std::string("no answer in time"));
    return *result;
}

// Loads HTML into the window's view and waits until the load has ended.
inline bool loadHTMLAndWait(MainWindow& window, const std::string& html) {
    bool ended = false;
    window.setOnLoadEnded([&](const StudioWebView::LoadEnd&) { ended = true; });
    window.webView()->loadHTML(html);
    const bool ok = runMainLoopUntil([&] { return ended; }, 20s);
    window.setOnLoadEnded(nullptr);
    return ok;
}

// Where a widget's top-left corner is on the screen.
inline std::pair<int, int> screenOrigin(GtkWidget* widget) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    // A widget without a window of its own is placed within its parent's.
    if (!gtk_widget_get_has_window(widget)) {
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        x += a.x;
        y += a.y;
    }
    return {x, y};
}

// A real pointer click at a screen position (XTest through xdotool).
inline void clickAt(int x, int y) {
    Child click(
        {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    // Keep the main loop turning: the click is only delivered while it runs.
    runMainLoopUntil([&] { return !click.running(); }, 10s);
}

// Clicks the middle of the page element matching `selector`.
inline bool clickElement(StudioWebView& view, const std::string& selector) {
    auto rect = evaluate(view, "(() => { const r = document.querySelector(" +
                                   nlohmann::json(selector).dump() +
                                   ").getBoundingClientRect(); return [r.x + r.width / 2, "
                                   "r.y + r.height / 2]; })()");
    if (!rect.hasValue() || !rect.value().is_array()) return false;
    auto [ox, oy] = screenOrigin(view.widget());
    clickAt(ox + static_cast<int>(rect.value()[0].get<double>()),
            oy + static_cast<int>(rect.value()[1].get<double>()));
    return true;
}

// The colour of one screen pixel as "#rrggbb".
inline std::string screenPixel(int x, int y) {
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!pb) return "";
    const guchar* p = gdk_pixbuf_get_pixels(pb);
    char out[8];
    std::snprintf(out, sizeof out, "#%02x%02x%02x", p[0], p[1], p[2]);
    g_object_unref(pb);
    return out;
}

}  // namespace nimbal::test

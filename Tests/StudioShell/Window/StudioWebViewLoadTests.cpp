// How the view reports the end of a load when a newer load was asked for before the older one
// ended: the older page's end must never pass for the newer page's.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "StudioShell/Harness/WindowTestSupport.h"
#include "StudioShell/Window/StudioWebView.h"

namespace nimbal {
namespace {

using namespace std::chrono_literals;

struct Ends {
    std::vector<StudioWebView::LoadEnd> all;
    // Whether the server had been asked for the page by the time each end was reported.
    std::vector<bool> served;
};

TEST(StudioWebViewLoad, AnEndOfTheOlderPageAfterANewLoadIsNotTheNewPages) {
    test::Gui gui;
    test::LoopbackServer server;
    server.pages["/"] = "<!doctype html><title>app</title><p>the application</p>";
    auto view = StudioWebView::make(gui.viewOptions());
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), view->widget());
    gtk_widget_show_all(window);

    Ends ends;
    view->setOnLoadEnded([&](const StudioWebView::LoadEnd& end) {
        ends.all.push_back(end);
        ends.served.push_back(!server.seen.empty());
    });
    // The new load is asked for the moment the older page commits: its end is then already on
    // its way, and arrives after the request.
    struct Hook {
        StudioWebView* view;
        std::string uri;
        bool asked = false;
    } hook{view.get(), server.base};
    const gulong id =
        g_signal_connect(view->widget(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             auto* h = static_cast<Hook*>(data);
                             if (event != WEBKIT_LOAD_COMMITTED || h->asked) return;
                             h->asked = true;
                             h->view->load(h->uri, 10);
                         }),
                         &hook);
    view->loadHTML("<p>Starting\u2026</p>");

    auto appEnded = [&] {
        for (const auto& e : ends.all)
            if (e.uri == server.base && !e.failed && !e.superseded) return true;
        return false;
    };
    ASSERT_TRUE(test::runMainLoopUntil(appEnded, 20s));
    g_signal_handler_disconnect(view->widget(), id);

    ASSERT_TRUE(hook.asked);
    int appEnds = 0;
    for (std::size_t i = 0; i < ends.all.size(); ++i) {
        const auto& e = ends.all[i];
        if (e.failed || e.superseded) continue;
        ++appEnds;
        EXPECT_EQ(e.uri, server.base);
        EXPECT_TRUE(ends.served[i]) << "a finished end was reported before the page was fetched";
    }
    EXPECT_EQ(appEnds, 1);
    // The new page is what the view shows.
    auto title = test::evaluate(*view, "document.title");
    ASSERT_TRUE(title.hasValue()) << title.error();
    EXPECT_EQ(title.value(), nlohmann::json("app"));
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace nimbal

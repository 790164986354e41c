// The studio page, served by the reference host, in the shell's web view: each of its files is
// asked for once at a launch, the modules it preloads included.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "ShellPolicy/PagePolicy.h"
#include "StudioShell/Harness/BackendHarness.h"
#include "StudioShell/Harness/LaunchedShell.h"
#include "StudioShell/Harness/WindowTestSupport.h"
#include "StudioShell/Window/StudioWebView.h"

namespace nimbal {
namespace {

using namespace std::chrono_literals;

// GET requests per path in the host's request trace.
std::map<std::string, int> getsByPath(const std::string& trace) {
    std::map<std::string, int> out;
    const std::regex line(R"(\[request\] GET (\S+) at )");
    for (std::sregex_iterator it(trace.begin(), trace.end(), line), end; it != end; ++it)
        ++out[(*it)[1]];
    return out;
}

TEST(StudioWebViewFetch, EachFileOfTheStudioPageIsFetchedOnce) {
    test::Gui gui;
    test::LogCapture log;  // the host's standard error, request trace included
    Backend::Options options;
    options.plan = [] {
        const std::string root = std::string(NIMBAL_SOURCE_DIR) + "/host";
        auto env = processEnvironment();
        env["NIMBAL_TRACE_REQUESTS"] = "1";
        env["NIMBAL_ENGINE"] = "demo";
        return Expected<Backend::LaunchPlan, BackendError>(
            Backend::LaunchPlan{test::nodePath(), {root + "/host.js"}, root, env});
    };
    auto backend = std::make_shared<Backend>(options);
    auto started = test::startAndWait(*backend);
    ASSERT_TRUE(started.hasValue()) << started.error().description();
    const Handshake handshake = started.value();
    ASSERT_TRUE(handshake.session);
    auto trace = [&] {
        std::string all;
        for (const auto& line : log.lines()) all += line + "\n";
        return all;
    };

    auto view = StudioWebView::make(gui.viewOptions());
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), view->widget());
    gtk_widget_show_all(window);
    view->load(PagePolicy::loopbackAddress(handshake.port, "/", *handshake.session), 20);
    // The event stream is the last request of the page's boot; its boot promise settles once
    // the stream has brought its first values.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return trace().find("GET /api/events at") != std::string::npos; }, 30s))
        << trace();
    EXPECT_EQ(test::awaitInPage(*view, "window.nimbalBooted"), nlohmann::json(true));

    const auto gets = getsByPath(trace());
    ASSERT_EQ(gets.count("/api/events"), 1u) << trace();
    int files = 0;
    for (const auto& [path, count] : gets) {
        if (path.rfind("/api/", 0) == 0) continue;
        ++files;
        EXPECT_EQ(count, 1) << path;
    }
    // The page, its style sheet, its scripts and modules, its logo.
    EXPECT_GE(files, 20) << trace();
    gtk_widget_destroy(window);
    bool stopped = false;
    backend->stop([&] { stopped = true; });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return stopped; }, 20s));
}

}  // namespace
}  // namespace nimbal

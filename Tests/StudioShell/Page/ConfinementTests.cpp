#include <gtest/gtest.h>

#include <sstream>

#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Harness/WindowTestSupport.h"
#include "StudioShell/Page/PageConfinement.h"
#include "StudioShell/Window/MainWindow.h"

using namespace nimbal;
using namespace std::chrono_literals;

namespace {

// Every way a page can reach an address: fetch, XHR, an image, an iframe, a WebSocket, a form
// posted into a frame and into the page itself, and a script navigation. It asks its own
// server for "/done" at the end, which only a page still in place can do.
std::string attackPage(const std::vector<std::string>& targets) {
    std::ostringstream js;
    js << "<!doctype html><body><script>\nconst targets = " << nlohmann::json(targets).dump()
       << R"(;
fetch('/control').catch(() => {});
for (const t of targets) {
  fetch(t + 'fetch').catch(() => {});
  try { const x = new XMLHttpRequest(); x.open('GET', t + 'xhr'); x.send(); } catch (e) {}
  new Image().src = t + 'img';
  const f = document.createElement('iframe'); f.src = t + 'frame'; document.body.appendChild(f);
  try { new WebSocket(t.replace(/^http/, 'ws') + 'ws'); } catch (e) {}
}
const post = (action, target) => {
  const form = document.createElement('form');
  form.method = 'post'; form.action = action; if (target) form.target = target;
  const field = document.createElement('input'); field.name = 'q'; field.value = 'x';
  form.appendChild(field); document.body.appendChild(form); form.submit();
};
setTimeout(() => targets.forEach((t, i) => {
  const sink = document.createElement('iframe'); sink.name = 'sink' + i;
  document.body.appendChild(sink); post(t + 'form', sink.name);
}), 200);
setTimeout(() => post(targets[0] + 'topform'), 400);
setTimeout(() => { location.href = targets[targets.length - 1] + 'nav'; }, 700);
setTimeout(() => fetch('/done').catch(() => {}), 1300);
</script></body>)";
    return js.str();
}

bool saw(const test::LoopbackServer& s, const std::string& path) {
    return std::find(s.seen.begin(), s.seen.end(), path) != s.seen.end();
}

struct Fixture {
    test::Gui gui;
    test::LoopbackServer app;
    std::shared_ptr<MainWindow> window =
        MainWindow::make(nullptr, gui.defaults(), gui.viewOptions());
    std::optional<std::int64_t> backendPort;
    std::vector<std::string> opened;
    std::shared_ptr<PageConfinement> confinement;

    explicit Fixture(bool realDefaultHandler = false) {
        backendPort = app.port;
        auto openExternally = [this](const std::string& uri) { opened.push_back(uri); };
        confinement = PageConfinement::make(
            window->webView(), [this] { return backendPort; }, gui.home.cache() / "ContentRules",
            realDefaultHandler ? PageConfinement::OpenExternally() : openExternally);
    }

    void compile() {
        bool ready = false;
        confinement->compileRules(
            [&] { ready = true; },
            [](const std::string& m, const std::string& d) { ADD_FAILURE() << m << " " << d; });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return ready; }, 20s));
        ASSERT_NE(confinement->installed(), nullptr);
    }
    void narrow() {
        bool done = false;
        confinement->narrowRules(
            app.port, [&] { done = true; },
            [](const std::string& m, const std::string& d) { ADD_FAILURE() << m << " " << d; });
        ASSERT_TRUE(test::runMainLoopUntil([&] { return done; }, 20s));
    }
    // Serves the page at "/" and waits until it has run to its end.
    void runPage(const std::string& html) {
        app.pages["/"] = html;
        app.seen.clear();
        window->webView()->load(app.base, 60);
        ASSERT_TRUE(test::runMainLoopUntil([&] { return saw(app, "/done"); }, 30s))
            << "the page did not run to its end (navigated away?)";
        // A later request of the page's, sent after every attempt: once it is in, so is any
        // connection an attempt made, and every event our servers got has been handled.
        test::evaluate(*window->webView(), "fetch('/later').catch(() => {}); true");
        ASSERT_TRUE(test::runMainLoopUntil([&] { return saw(app, "/later"); }, 30s));
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_TRUE(saw(app, "/control"));
        EXPECT_EQ(window->webView()->uri(), app.base);
    }
};

}  // namespace

TEST(Confinement, LaunchRulesLetNothingLeaveLoopbackHttp) {
    Fixture f;
    f.compile();
    test::ConnectionCounter otherHost("127.0.0.2");
    test::ConnectionCounter tls("127.0.0.1");
    test::ConnectionCounter otherPort("127.0.0.1");
    f.runPage(attackPage({"http://127.0.0.2:" + std::to_string(otherHost.port) + "/",
                          "https://127.0.0.1:" + std::to_string(tls.port) + "/",
                          "http://127.0.0.1:" + std::to_string(otherPort.port) + "/"}));
    EXPECT_EQ(otherHost.connections, 0) << "another loopback host";
    EXPECT_EQ(tls.connections, 0) << "https on loopback";
    // Before the port is known any loopback port may load: this proves the page really tries.
    EXPECT_GT(otherPort.connections, 0);
    EXPECT_TRUE(f.opened.empty()) << "script-driven loads never open anything";
}

TEST(Confinement, NarrowedRulesKeepThePageOnItsOwnPort) {
    Fixture f;
    f.compile();
    f.narrow();
    test::ConnectionCounter otherHost("127.0.0.2");
    test::ConnectionCounter tls("127.0.0.1");
    test::ConnectionCounter otherPort("127.0.0.1");
    f.runPage(attackPage({"http://127.0.0.1:" + std::to_string(otherPort.port) + "/",
                          "http://127.0.0.2:" + std::to_string(otherHost.port) + "/",
                          "https://127.0.0.1:" + std::to_string(tls.port) + "/"}));
    EXPECT_EQ(otherPort.connections, 0) << "another loopback port after narrowing";
    EXPECT_EQ(otherHost.connections, 0);
    EXPECT_EQ(tls.connections, 0);
    EXPECT_TRUE(f.opened.empty());
}

TEST(Confinement, ALaunchListThatDoesNotCompileReportsTheSheetTexts) {
    Fixture f;
    f.confinement->useLaunchRulesForTesting("[{\"trigger\": {\"url-filter\": 5}}]");
    bool continued = false;
    std::optional<std::pair<std::string, std::string>> failure;
    f.confinement->compileRules([&] { continued = true; },
                                [&](const std::string& m, const std::string& d) {
                                    failure = {m, d};
                                });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return failure.has_value(); }, 20s));
    EXPECT_FALSE(continued);
    EXPECT_EQ(failure->first, Product::name() + " could not protect its window.");
    const std::string lead =
        "The rule that keeps the page on this computer could not be installed: ";
    EXPECT_EQ(failure->second.rfind(lead, 0), 0u) << failure->second;
    EXPECT_GT(failure->second.size(), lead.size() + 1) << "carries the engine's description";
    EXPECT_EQ(failure->second.back(), '.');
    EXPECT_EQ(f.confinement->installed(), nullptr);
    // A later compile of a good list through the same store finishes after the failed one.
    f.confinement->useLaunchRulesForTesting(
        "[{\"trigger\": {\"url-filter\": \".*\"}, "
        "\"action\": {\"type\": \"block\"}}]");
    bool later = false;
    f.confinement->compileRules(
        [&] { later = true; },
        [](const std::string& m, const std::string& d) { ADD_FAILURE() << m << " " << d; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return later; }, 20s));
    EXPECT_FALSE(continued);
}

TEST(Confinement, ClickedLinksGoToTheDefaultHandlerAndScriptsOpenNothing) {
    Fixture f(/*realDefaultHandler=*/true);
    // A stand-in default browser and mail program that records what it is asked to open.
    const auto record = f.gui.home.home() / "opened.txt";
    const auto script = f.gui.home.home() / "record.sh";
    test::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n",
                    true);
    test::writeFile(f.gui.home.data() / "applications/nimbal-recorder.desktop",
                    "[Desktop Entry]\nType=Application\nName=Recorder\nTerminal=false\n"
                    "Exec=" +
                        script.string() +
                        " %u\n"
                        "MimeType=x-scheme-handler/http;x-scheme-handler/https;"
                        "x-scheme-handler/mailto;x-scheme-handler/ftp;text/plain;\n");
    std::string defaults = "[Default Applications]\n";
    for (const char* type : {"x-scheme-handler/http", "x-scheme-handler/https",
                             "x-scheme-handler/mailto", "x-scheme-handler/ftp", "text/plain"})
        defaults += std::string(type) + "=nimbal-recorder.desktop\n";
    test::writeFile(f.gui.home.data() / "applications/mimeapps.list", defaults);
    test::writeFile(f.gui.home.home() / "note.txt", "x");

    test::ConnectionCounter otherPort("127.0.0.1");
    const std::string other = "http://127.0.0.1:" + std::to_string(otherPort.port) + "/";
    // "Outside" addresses: loopback, on a port the engine does not refuse by itself, with a
    // listener that must never see a connection.
    test::ConnectionCounter outside("127.0.0.1");  // never answers: nothing can load
    const std::string out = "127.0.0.1:" + std::to_string(outside.port);
    const std::string fileURL = "file://" + (f.gui.home.home() / "note.txt").string();
    f.compile();
    f.narrow();
    std::string page = "<!doctype html><style>a{display:block;font-size:20px;margin:6px}</style>";
    const std::pair<const char*, std::string> links[] = {
        {"https", "href='https://" + out + "/outside'"},
        {"mailto", "href='mailto:someone@example.invalid'"},
        {"file", "href='" + fileURL + "'"},
        {"ftp", "href='ftp://" + out + "/file'"},
        {"other", "href='" + other + "'"},
        {"self-blank", "target=_blank href='" + f.app.base + "'"},
        {"https-blank", "target=_blank href='https://" + out + "/blank'"},
        {"marker", "href='mailto:marker@example.invalid'"},
    };
    for (const auto& [id, attrs] : links)
        page += std::string("<a id='") + id + "' " + attrs + ">" + id + "</a>";
    page += "<script>fetch('/control').then(() => fetch('/done'))</script>";
    f.window->showWindow();
    f.runPage(page);

    auto recorded = [&] {
        std::vector<std::string> lines;
        std::istringstream in(test::readFile(record));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    };
    struct Case {
        const char* what;
        std::function<void()> act;
        std::optional<std::string> opens;
    } cases[] = {
        {"clicked https link", [&] { test::clickElement(*f.window->webView(), "#https"); },
         "https://" + out + "/outside"},
        {"same address by script",
         [&] {
             test::evaluate(*f.window->webView(), "location.href = 'https://" + out + "/outside'");
         },
         std::nullopt},
        {"clicked mailto link", [&] { test::clickElement(*f.window->webView(), "#mailto"); },
         "mailto:someone@example.invalid"},
        {"clicked file link", [&] { test::clickElement(*f.window->webView(), "#file"); },
         std::nullopt},
        {"clicked ftp link", [&] { test::clickElement(*f.window->webView(), "#ftp"); },
         std::nullopt},
        {"clicked link to another loopback port",
         [&] { test::clickElement(*f.window->webView(), "#other"); }, other},
        {"new window for the app page itself",
         [&] { test::clickElement(*f.window->webView(), "#self-blank"); }, std::nullopt},
        {"clicked https link into a new window",
         [&] { test::clickElement(*f.window->webView(), "#https-blank"); },
         "https://" + out + "/blank"},
        {"window.open without a click",
         [&] { test::evaluate(*f.window->webView(), "window.open('https://" + out + "/popup')"); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = recorded().size();
        c.act();
        if (c.opens) {
            EXPECT_TRUE(test::runMainLoopUntil([&] { return recorded().size() > before; }, 30s));
            if (recorded().size() > before) {
                EXPECT_EQ(recorded().back(), *c.opens);
            }
        } else {
            // A click that does open something, after it: once that is recorded, whatever
            // this case would have opened was asked for before it.
            test::clickElement(*f.window->webView(), "#marker");
            EXPECT_TRUE(test::runMainLoopUntil([&] { return recorded().size() > before; }, 30s));
            ASSERT_FALSE(recorded().empty());
            EXPECT_EQ(recorded().back(), "mailto:marker@example.invalid");
        }
        EXPECT_EQ(recorded().size(), before + 1) << "this case opened " << (c.opens ? 1 : 0);
        EXPECT_EQ(f.window->webView()->uri(), f.app.base) << "the view stays put";
    }
    // A clicked link makes the engine open a speculative connection to its host before the
    // navigation is decided (there is no setting for it); no request is ever sent on it.
    EXPECT_EQ(*otherPort.received, 0u) << "no request reached the other loopback port";
}

// The application's origin is http://127.0.0.1:<port> and nothing else: not a loopback host
// and port written as user information of another host (the load goes to the host after the
// "@"), not "localhost" (which resolves to ::1 first, where any local program may listen on
// the same port number), not [::1]. Each page tries fetch, XHR, an image, frames, a socket,
// forms and a navigation to one address; the witness behind it must see no connection.
TEST(Confinement, NoListLetsThePageReachAnotherHostThanTheAppOrigin) {
    Fixture f;
    // Another local program listening on [::1] at the application's port number.
    test::ConnectionCounter impostor("::1", f.app.port);
    test::ConnectionCounter trap("127.0.0.2");
    const std::string port = std::to_string(f.app.port);
    const std::string trapAt = "127.0.0.2:" + std::to_string(trap.port) + "/";
    struct Case {
        const char* what;
        std::string target;
        const test::ConnectionCounter& witness;
        // The launch list admits localhost on any port, as before the port is known; the app
        // page only ever runs under the narrowed list.
        bool checkedUnderLaunchList;
    };
    const Case cases[] = {
        {"127.0.0.1 and the port as user information", "http://127.0.0.1:" + port + "@" + trapAt,
         trap, true},
        {"127.0.0.1 as user information", "http://127.0.0.1@" + trapAt, trap, true},
        {"localhost and the port as user information", "http://localhost:" + port + "@" + trapAt,
         trap, true},
        {"localhost at the app's port", "http://localhost:" + port + "/", impostor, false},
        {"[::1] at the app's port", "http://[::1]:" + port + "/", impostor, true},
    };
    enum class Rules { none, launch, narrowed };
    for (const Rules rules : {Rules::none, Rules::launch, Rules::narrowed}) {
        if (rules == Rules::launch) f.compile();
        if (rules == Rules::narrowed) f.narrow();
        for (const auto& c : cases) {
            if (rules == Rules::launch && !c.checkedUnderLaunchList) continue;
            SCOPED_TRACE(std::string(c.what) + (rules == Rules::none ? " with no rules"
                                                : rules == Rules::launch
                                                    ? " under the launch list"
                                                    : " under the narrowed list"));
            const int before = c.witness.connections;
            f.runPage(attackPage({c.target}));
            if (rules == Rules::none)
                // Without rules the address is reached: the page really tries.
                EXPECT_GT(c.witness.connections, before);
            else
                EXPECT_EQ(c.witness.connections, before);
        }
    }
    EXPECT_TRUE(f.opened.empty()) << "script-driven loads never open anything";
}

TEST(Confinement, AFailedNarrowingReportsTheSheetTextsAndDropsTheOldPortsList) {
    Fixture f;
    f.compile();
    f.narrow();
    ASSERT_EQ(f.confinement->narrowedPort(), f.app.port);
    test::ConnectionCounter otherPort("127.0.0.1");
    const std::string other = "http://127.0.0.1:" + std::to_string(otherPort.port) + "/";
    const std::string probe =
        "<!doctype html><script>fetch('/control').catch(() => {});\n"
        "new Image().src = '" +
        other +
        "img';\n"
        "setTimeout(() => fetch('/done').catch(() => {}), 600);</script>";
    f.runPage(probe);
    ASSERT_EQ(otherPort.connections, 0) << "the narrowed list is in force";

    // The backend came back on a new port, and its list does not compile.
    f.confinement->useNarrowedRulesForTesting(
        [](std::int64_t) { return std::string("[{\"trigger\": {}}"); });
    bool continued = false;
    std::optional<std::pair<std::string, std::string>> failure;
    f.confinement->narrowRules(
        f.app.port + 1, [&] { continued = true; },
        [&](const std::string& m, const std::string& d) {
            failure = {m, d};
        });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return failure.has_value(); }, 20s));
    EXPECT_EQ(failure->first, Product::name() + " could not protect its window.");
    EXPECT_EQ(failure->second.rfind(
                  "The rule that keeps the page on this computer could not be installed: ", 0),
              0u)
        << failure->second;
    EXPECT_EQ(f.confinement->narrowedPort(), std::nullopt);
    // The old port's list is gone; the launch list stands in its place.
    f.runPage(probe);
    EXPECT_GT(otherPort.connections, 0);
    EXPECT_FALSE(continued);
}

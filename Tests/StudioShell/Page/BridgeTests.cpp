/*
 * Runs the `window.nimbal` script object and the native Bridge behind it against a real web view,
 * with loopback servers supplying the pages. A test builds a Page, which loads the application
 * fixture with the bridge installed, and then runs JavaScript in it through `call`, which turns
 * the GTK main loop until the script settles. A call can thus be checked from two sides: the value
 * or rejection the page got, and the native reply recorded in `seen`. Tests change the Page's
 * port, the bridge's callbacks or the scripted panels between calls, and the next message meets
 * the new state. The drag test works with a real pointer, so it also depends on windows being
 * mapped and on X events being taken in.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ShellPolicy/BridgeScript.h"
#include "ShellPolicy/OpenPanel.h"
#include "StudioShell/Page/Bridge.h"
#include "StudioShell/Window/FilePanels.h"
// After the server status record: it brings Xlib, whose Status macro would rename it.
#include "StudioShell/Harness/WindowTestSupport.h"
#include "StudioShell/platform/MainQueue.h"

// Xlib's Status type is a macro; this file means the server status record.
#undef Status

using namespace nimbal;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Given to Bridge::make so that the tests know the value a message must carry in `$frame`. The
// probes also search for this exact text, to show where it does and does not appear.
constexpr const char* kSecret = "test-secret-0123";

// The build has to define NIMBAL_FIXTURES_DIR; `name` is taken relative to its `bridge` folder.
std::string fixture(const std::string& name) {
    return test::readFile(std::string(NIMBAL_FIXTURES_DIR) + "/bridge/" + name);
}

// Stands in for the user: answers every panel at once with what the test set.
struct ScriptedPanels : FilePanels {
    // Stays set until a test changes it, so several calls in a row get the same files. An empty
    // list is what a cancelled panel gives.
    std::vector<std::string> picked;
    // Absent means the user cancelled, which the page sees as `{ saved: false }`. A path here is
    // used as it stands, whatever name the bridge proposed.
    std::optional<std::string> savePath;
    std::vector<std::string> proposed;
    // Both kinds of panel add to this list, so `back()` is the parent of the latest panel of
    // either kind.
    std::vector<GtkWindow*> parents;
    // Filled by pickFiles alone. If it is still empty after a call, the bridge turned the request
    // down before opening a panel.
    std::vector<OpenPanel> shown;
    void pickFiles(GtkWindow* parent, const OpenPanel& panel, Picked done) override {
        parents.push_back(parent);
        shown.push_back(panel);
        // Answers before pickFiles returns, so a test never has to wait for a panel. The native
        // panel answers later, from the main loop.
        done(picked);
    }
    void chooseSavePath(GtkWindow* parent, const std::string& name, Chosen done) override {
        parents.push_back(parent);
        proposed.push_back(name);
        done(savePath);
    }
};

// One message as the bridge handed it to `onReply`, with the answer it gave. The message may be
// any JSON value, not just an object, because the tests post strings and arrays too.
struct Seen {
    json message;
    Bridge::Reply reply;
};

// The application page on a loopback port, in the shell's window, with the bridge installed.
struct Page {
    // Declared first because members are built in this order and destroyed in reverse: GTK and the
    // private display must be up before the window is made, and must outlast the window, the view
    // and the bridge.
    test::Gui gui;
    test::LoopbackServer app;
    std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
    std::shared_ptr<MainWindow> window;
    std::shared_ptr<StudioWebView> webView;  // outlives the window where a test drops it
    std::shared_ptr<Bridge> bridge;
    // What the bridge is told the backend's port is. It is read again at each check, so a test can
    // move the backend or take it away without reloading the page. Absent stands for a backend
    // that has no port yet.
    std::optional<std::int64_t> port;
    std::vector<Seen> seen;

    // Loads the page last, once the tables, the port and the hooks are in place. The iframe posts
    // to the handler while it loads, and that message must already find `appPort` and `onReply`
    // set. With `realPanels` given, the scripted panels are still there but are never asked.
    explicit Page(std::shared_ptr<FilePanels> realPanels = nullptr) {
        app.pages["/"] = fixture("app.html");
        app.pages["/frame"] = fixture("frame.html");
        port = app.port;
        window = MainWindow::make(nullptr, gui.defaults(), gui.viewOptions());
        webView = window->webView();
        bridge = Bridge::make(
            {realPanels ? std::move(realPanels) : std::shared_ptr<FilePanels>(panels), kSecret});
        bridge->install(window->webView());
        bridge->window = window;
        // Reads the member through `this` rather than copying the port, which is what lets a later
        // assignment to `port` take effect. The Page must therefore stay where it was built.
        bridge->appPort = [this] { return port; };
        bridge->onReply = [this](const json& m, const Bridge::Reply& r) { seen.push_back({m, r}); };
        load(app.base);
    }

    StudioWebView& view() { return *webView; }

    // Returns when the view reports the end of the load, or throws after 20 seconds. What LoadEnd
    // says is ignored, so returning does not prove that the page came from the expected server; a
    // test that cares checks the server's `seen`.
    void load(const std::string& uri) {
        bool ended = false;
        window->setOnLoadEnded([&](const StudioWebView::LoadEnd&) { ended = true; });
        view().load(uri, 10);
        if (!test::runMainLoopUntil([&] { return ended; }, 20s)) throw std::runtime_error("load");
        window->setOnLoadEnded(nullptr);
    }

    // Awaits the expression in the top frame: {"ok": value}, {"undefined": true} or
    // {"error": the rejection's message}.
    json call(const std::string& expression) {
        std::optional<StudioWebView::EvalResult> result;
        // `undefined` gets a key of its own because JSON has no such value; a plain null arrives
        // as `{"ok": null}`. Errors are caught in the script and returned as data, so a refused
        // call is a normal result here. A falsy rejection becomes its own text, such as "null".
        view().callAsyncFunction(
            "try { const v = await (" + expression +
                "); return v === undefined ? { undefined: true } : { ok: v }; }"
                " catch (e) { return { error: String(e && e.message) }; }",
            [&](StudioWebView::EvalResult r) { result = std::move(r); });
        if (!test::runMainLoopUntil([&] { return result.has_value(); }, 10s))
            return {{"error", "no answer in time"}};
        // Reached when the script could not run to a result at all, for example when the
        // expression has a syntax error and the `catch` inside it never gets a chance.
        if (!result->hasValue()) return {{"error", "script failed: " + result->error()}};
        return result->value();
    }

    // The native answer to the last message with that op.
    std::optional<Bridge::Reply> lastReply(const std::string& op) const {
        // Walks from the newest message back. The object check comes first because `value` throws
        // on a JSON string or array, and the gate test posts both. The default is a json, so a
        // missing op reads as null and an op of 5 reads as 5, and both simply compare unequal to
        // the text.
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->message.is_object() && it->message.value("op", json()) == op) return it->reply;
        // Also the result while a message still waits for its answer, since it enters `seen`
        // together with its reply. The test of late settings relies on this.
        return std::nullopt;
    }
};

// Builds the shape `call` returns for a value. Braces follow nlohmann's rules: `ok({"a"})` holds
// an array of one string, while a list of pairs that each start with a string becomes an object.
json ok(json v) {
    return {{"ok", std::move(v)}};
}
json error(const std::string& text) {
    return {{"error", text}};
}
// What `call` gives for a function that resolves without a value. It differs from `ok(nullptr)`,
// so a test can tell nothing from null.
const json kUndefined = {{"undefined", true}};

// Goes straight to the message handler, past `window.nimbal`, so a test can send what the script
// would never build. The argument is JavaScript source, not JSON, which is why the callers write
// unquoted keys and single quotes.
std::string post(const std::string& messageLiteral) {
    return "window.webkit.messageHandlers.nimbal.postMessage(" + messageLiteral + ")";
}

}  // namespace

TEST(Bridge, GateRefusesAnythingButTheTopFrameScriptOfTheAppPage) {
    Page page;
    // The iframe (same origin) posted on its own load, straight to the handler.
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        // The frame's `answer` is null until its reply arrives, so this asks again until it is
        // something else. Each try is a full script call that turns the main loop itself.
        return page.call("document.getElementById('frame').contentWindow.answer") != ok(nullptr);
    }));
    // The outer `ok` is the top frame's successful read; the inner error is what the iframe was
    // told.
    EXPECT_EQ(page.call("document.getElementById('frame').contentWindow.answer"),
              ok(error("not allowed")));
    EXPECT_EQ(page.call("document.getElementById('frame').contentWindow.hasApi"), ok(false));

    const std::string s = std::string("'") + kSecret + "'";
    // The rows run from messages that fail the gate to messages that pass it. Without the right
    // `$frame` and a string `op`, the answer is the same "not allowed" whatever is wrong. Past the
    // gate the answers become specific: op names are case-sensitive, so 'Prefs' is unknown, and
    // setPref insists on a name that is a string.
    struct Case {
        std::string message;
        json answer;
    } cases[] = {
        {"{ op: 'prefs' }", error("not allowed")},                   // no secret
        {"{ op: 'prefs', $frame: 'guess' }", error("not allowed")},  // a wrong one
        {"{ $frame: " + s + " }", error("not allowed")},             // no op
        {"{ op: 5, $frame: " + s + " }", error("not allowed")},
        {"'prefs'", error("not allowed")},
        {"[" + s + "]", error("not allowed")},
        {"{ op: 'prefs', $frame: " + s + " }", ok(json::object())},
        {"{ op: 'Prefs', $frame: " + s + " }", error("unknown op Prefs")},
        {"{ op: 'pickfiles', $frame: " + s + " }", error("unknown op pickfiles")},
        {"{ op: 'setPref', $frame: " + s + " }", error("setPref needs a name")},
        {"{ op: 'setPref', name: 3, $frame: " + s + " }", error("setPref needs a name")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(page.call(post(c.message)), c.answer);
    }
    EXPECT_EQ(page.call("window.nimbal.prefs()"), ok(json::object()));

    // Before the backend has a port, nothing is allowed, not even the page's own script.
    page.port = std::nullopt;
    EXPECT_EQ(page.call("window.nimbal.prefs()"), error("not allowed"));
    // Put back so that the refusals below come from the other server's port differing from this
    // one, and not from there being no port.
    page.port = page.app.port;

    // Another page on loopback gets the script too, but not the handler's service.
    test::LoopbackServer other;
    // The same page as the application's, so the origin is the one thing that sets it apart. Its
    // frame is plain HTML and posts nothing of its own.
    other.pages["/"] = fixture("app.html");
    other.pages["/frame"] = "<p>frame</p>";
    page.load(other.base);
    EXPECT_EQ(page.call("window.nimbal.native"), ok(true));
    EXPECT_EQ(page.call("window.nimbal.prefs()"), error("not allowed"));
    // Even a message with the right secret is refused here: the secret does not stand in for the
    // origin check.
    EXPECT_EQ(page.call(post("{ op: 'prefs', $frame: " + s + " }")), error("not allowed"));
}

// The check is made as each message arrives: whatever the top frame holds then must be the
// application's origin, http://127.0.0.1 on the backend's current port, and nothing else.
TEST(Bridge, AnswersOnlyWhileTheTopFrameIsTheAppOriginOnTheCurrentPort) {
    Page page;
    ASSERT_EQ(page.call("window.nimbal.prefs()"), ok(json::object()));

    // The backend came back on another port: the page still shown is not its page.
    page.port = page.app.port + 1;
    EXPECT_EQ(page.call("window.nimbal.prefs()"), error("not allowed"));
    page.port = page.app.port;

    // Another local program on [::1] at the application's port number: "localhost" resolves
    // there first. Its page gets the injected script, and no answer through it.
    test::LoopbackServer impostor("::1", page.app.port);
    impostor.pages["/"] = fixture("app.html");
    impostor.pages["/frame"] = "<p>frame</p>";
    const std::string port = std::to_string(page.app.port);
    for (const std::string& uri :
         {"http://localhost:" + port + "/", "http://[::1]:" + port + "/"}) {
        SCOPED_TRACE(uri);
        impostor.seen.clear();
        page.load(uri);
        EXPECT_FALSE(impostor.seen.empty()) << "the impostor served the page";
        EXPECT_EQ(page.call("window.nimbal.native"), ok(true));
        EXPECT_EQ(page.call("window.nimbal.prefs()"), error("not allowed"));
    }

    // The application page navigates away by itself; the page it went to is refused.
    page.load(page.app.base);
    // Shows that the application page is served again after the refusals, so the one that follows
    // is due to the navigation alone.
    ASSERT_EQ(page.call("window.nimbal.prefs()"), ok(json::object()));
    test::LoopbackServer other;
    other.pages["/"] = fixture("app.html");
    other.pages["/frame"] = "<p>frame</p>";
    bool ended = false;
    // Page::load cannot be used here, because it would have the shell start the load. The callback
    // is in place before the script runs, so the end of the load cannot be missed.
    page.window->setOnLoadEnded([&](const StudioWebView::LoadEnd&) { ended = true; });
    test::evaluate(page.view(), "location.href = " + json(other.base).dump());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return ended; }, 20s));
    page.window->setOnLoadEnded(nullptr);
    // Makes sure the refusal below is tested on the new page and not on the application page still
    // being shown.
    ASSERT_EQ(page.view().uri(), other.base);
    EXPECT_EQ(page.call("window.nimbal.prefs()"), error("not allowed"));
}

TEST(Bridge, ApiObjectIsFrozenInOrderAndKeepsTheSecretFromThePage) {
    Page page;
    EXPECT_EQ(page.call("Object.keys(window.nimbal)"),
              ok({"native", "platform", "pickFiles", "pathForFile", "saveText", "apiStatusChanged",
                  "themeChanged", "timing", "checkForUpdates", "prefs", "setPref", "welcomeDone"}));
    EXPECT_EQ(page.call("[window.nimbal.native, window.nimbal.platform]"), ok({true, "linux"}));

    const json tampered = page.call(R"JS((() => {
        const api = window.nimbal;
        window.nimbal = { fake: true };
        delete window.nimbal;
        api.extra = 1;
        api.prefs = () => "replaced";
        api.platform = "other";
        let strictThrows = false;
        try { (() => { "use strict"; api.more = 2; })(); } catch (e) { strictThrows = e instanceof TypeError; }
        let redefineThrows = false;
        try { Object.defineProperty(window, "nimbal", { value: {} }); } catch (e) { redefineThrows = e instanceof TypeError; }
        return { same: window.nimbal === api, frozen: Object.isFrozen(api), extra: "extra" in api,
                 more: "more" in api, prefs: typeof api.prefs, platform: api.platform,
                 strictThrows, redefineThrows };
    })())JS");
    // In sloppy code the writes and the `delete` fail silently, so the object has to be compared
    // afterwards; in strict code the same write throws a TypeError. Redefining the property throws
    // as well, which shows that `window.nimbal` itself is fixed and not just the object it holds.
    EXPECT_EQ(tampered, ok({{"same", true},
                            {"frozen", true},
                            {"extra", false},
                            {"more", false},
                            {"prefs", "function"},
                            {"platform", "linux"},
                            {"strictThrows", true},
                            {"redefineThrows", true}}));

    // Neither the functions' source nor a setter the page hangs on every object sees the
    // secret, and the page's own replacement of built-ins does not break the calls.
    const json probe =
        page.call("(async () => { const SECRET = '" + std::string(kSecret) + "';" + R"JS(
        window.stolen = [];
        const then = Promise.prototype.then, bind = Function.prototype.bind;
        Object.defineProperty(Object.prototype, "$frame", {
            set(v) { window.stolen.push(v); }, get() { return undefined; }, configurable: true });
        Promise.prototype.then = function () { window.stolen.push("then"); return this; };
        Function.prototype.bind = function () { window.stolen.push("bind"); };
        // The messages are built and sent inside the calls; put things back before waiting.
        const asked = window.nimbal.prefs();
        const picked = window.nimbal.pickFiles();
        Promise.prototype.then = then;
        Function.prototype.bind = bind;
        delete Object.prototype.$frame;
        const prefs = await asked;
        await picked;
        const sources = Object.values(window.nimbal).filter((f) => typeof f === "function")
            .map(String).join("\n");
        return { prefs, stolen: window.stolen, inSource: sources.includes(SECRET) };
    })())JS");
    // An empty `stolen` says two things: the secret never went through an ordinary assignment,
    // which would have run the inherited `$frame` setter, and the calls did not use the page's
    // replaced `then` or `bind`.
    EXPECT_EQ(probe,
              ok({{"prefs", json::object()}, {"stolen", json::array()}, {"inSource", false}}))
        << probe.dump();
    // Guards the check above against passing for the wrong reason: the secret really is in the
    // injected script, so its absence from the functions' source means something.
    EXPECT_NE(page.bridge->script().find(kSecret), std::string::npos);
}

TEST(Bridge, ThemeReachesTheCallbackOnlyForDarkOrLightAndNeverRejects) {
    Page page;
    std::vector<Theme::Mode> themes;
    page.bridge->themeChanged = [&](Theme::Mode m) { themes.push_back(m); };
    struct Case {
        std::string argument;
        std::optional<Theme::Mode> reaches;
    } cases[] = {
        {"'blue'", std::nullopt},        {"'Dark'", std::nullopt},      {"undefined", std::nullopt},
        {"'light'", Theme::Mode::light}, {"'dark'", Theme::Mode::dark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        themes.clear();
        // The page gets undefined for 'blue' just as for 'dark'. The refusal can be seen only in
        // the native reply, which is why the next check reads `seen`.
        EXPECT_EQ(page.call("window.nimbal.themeChanged(" + c.argument + ")"), kUndefined);
        EXPECT_EQ(page.lastReply("theme"),
                  c.reaches ? Bridge::Reply::none()
                            : Bridge::Reply::failure("theme must be dark or light"));
        EXPECT_EQ(themes, c.reaches ? std::vector{*c.reaches} : std::vector<Theme::Mode>{});
    }
}

TEST(Bridge, ApiStatusIsDecodedOrRefused) {
    Page page;
    std::vector<ServerText::Status> statuses;
    page.bridge->apiStatusChanged = [&](const ServerText::Status& s) { statuses.push_back(s); };
    // An absent `reaches` means the status is refused. The accepted rows show that port, error and
    // requests may be left out and that an unknown key such as `extra` is ignored, while
    // `listening` must be there and be a boolean. The empty argument is a call with no argument.
    struct Case {
        std::string argument;
        std::optional<ServerText::Status> reaches;
    } cases[] = {
        {"{ listening: true, port: 8080, requests: 3 }",
         ServerText::Status{true, 8080, std::nullopt, 3}},
        {"{ listening: false, error: 'port in use', extra: [1] }",
         ServerText::Status{false, std::nullopt, std::string("port in use")}},
        {"{ listening: 'yes' }", std::nullopt},
        {"{ port: 8080 }", std::nullopt},
        {"[true]", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        statuses.clear();
        // Unlike themeChanged and timing, a bad status rejects the page's call.
        EXPECT_EQ(page.call("window.nimbal.apiStatusChanged(" + c.argument + ")"),
                  c.reaches ? kUndefined : error("invalid API status"));
        EXPECT_EQ(statuses,
                  c.reaches ? std::vector{*c.reaches} : std::vector<ServerText::Status>{});
    }
}

TEST(Bridge, TimingMarksAreCheckedBeforeTheyReachTheCallback) {
    Page page;
    std::vector<std::pair<std::string, double>> marks;
    page.bridge->timing = [&](const std::string& n, double ms) { marks.emplace_back(n, ms); };
    // `arguments` is the whole argument list as source text. The refused rows cover a name with a
    // capital, a negative time, text that is no number and a time that is too large. `mark` counts
    // only where `accepted` is true.
    struct Case {
        std::string arguments;
        bool accepted;
        std::pair<std::string, double> mark;
    } cases[] = {
        {"'boot-done', 12.5", true, {"boot-done", 12.5}},
        {"'first-paint', '40'", true, {"first-paint", 40}},  // the script makes it a number
        {"'Boot', 1", false},
        {"'boot', -1", false},
        {"'boot', 'soon'", false},
        {"'boot', 86400000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        marks.clear();
        EXPECT_EQ(page.call("window.nimbal.timing(" + c.arguments + ")"), kUndefined);
        EXPECT_EQ(page.lastReply("timing"),
                  c.accepted ? Bridge::Reply::none() : Bridge::Reply::failure("invalid timing"));
        EXPECT_EQ(marks, c.accepted ? std::vector{c.mark} : decltype(marks){});
    }
}

// A change that waits for the desktop (a hotkey the portal binds) answers the page when its
// result comes, with the preferences as they are then; the page's other calls go on meanwhile.
TEST(Bridge, ASettingThatAnswersLaterResolvesThePageThen) {
    Page page;
    json store = {{"hotkey", nullptr}};
    // Holds the answers the bridge hands over without calling them, which keeps the page's promise
    // open until the test decides.
    std::vector<Bridge::PrefAnswer> waiting;
    page.bridge->prefs = [&] { return store; };
    page.bridge->setPref = [&](const std::string&, const std::optional<json>&,
                               Bridge::PrefAnswer answer) { waiting.push_back(std::move(answer)); };

    std::optional<StudioWebView::EvalResult> result;
    // Started without waiting. `call` would turn the main loop until the promise settled, and it
    // cannot settle before the test answers further down.
    page.view().callAsyncFunction(
        "return await window.nimbal.setPref('hotkey', { code: 'KeyK', meta: true, alt: true })",
        [&](StudioWebView::EvalResult r) { result = std::move(r); });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !waiting.empty(); }, 10s));
    EXPECT_EQ(page.call("window.nimbal.prefs()"), ok(store)) << "the page is not held up";
    // Gives a premature answer time to show itself; checking at once could pass simply because the
    // loop had not run.
    test::runMainLoopFor(200ms);
    EXPECT_FALSE(result) << "not answered before the change is";
    EXPECT_FALSE(page.lastReply("setPref"));

    // Changed before the answer is given, so the page receives this value only if the bridge reads
    // the preferences when answering and not when the request came in.
    store["hotkey"] = "⌥⌘K";
    // No error text means success and reaches the page as `error: null`.
    waiting[0](std::nullopt);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return result.has_value(); }, 10s));
    ASSERT_TRUE(result->hasValue()) << result->error();
    EXPECT_EQ(result->value(), (json{{"prefs", store}, {"error", nullptr}}));

    // A refusal that comes later carries its sentence, and the preferences of that moment.
    page.bridge->setPref = [&](const std::string&, const std::optional<json>&,
                               Bridge::PrefAnswer answer) {
        // The answer is moved into the task and outlives the setPref call. The 0.3 seconds are
        // well within the 10 that `call` allows, so the plain helper can wait for this one.
        MainQueue::postAfter(0.3, [&store, answer = std::move(answer)] {
            store["hotkey"] = nullptr;
            answer("The desktop refused ⌃⌥J (-3).");
        });
    };
    EXPECT_EQ(page.call("window.nimbal.setPref('hotkey', { code: 'KeyJ', ctrl: true, alt: true })"),
              ok({{"prefs", {{"hotkey", nullptr}}}, {"error", "The desktop refused ⌃⌥J (-3)."}}));
}

TEST(Bridge, PreferencesUpdatesAndWelcomeWithAndWithoutCallbacks) {
    Page page;
    EXPECT_EQ(page.call("window.nimbal.prefs()"), ok(json::object()));
    // Without a callback the setting is not refused as a rejection: the promise resolves, with the
    // reason in `error`, the same shape as a real answer.
    EXPECT_EQ(page.call("window.nimbal.setPref('keepRunning', true)"),
              ok({{"prefs", json::object()}, {"error", "Not available."}}));
    EXPECT_EQ(page.call("window.nimbal.checkForUpdates()"),
              ok({{"state", "busy"}, {"message", "A check is already running."}}));
    EXPECT_EQ(page.call("window.nimbal.welcomeDone()"), kUndefined);

    json store = {{"keepRunning", false}};
    std::vector<std::pair<std::string, std::optional<json>>> changes;
    page.bridge->prefs = [&] { return store; };
    page.bridge->setPref = [&](const std::string& name, const std::optional<json>& value,
                               Bridge::PrefAnswer answer) {
        changes.emplace_back(name, value);
        if (!store.contains(name)) return answer("Unknown setting " + name + ".");
        // An absent value is stored as null, so the preferences the page gets back show the key
        // with null instead of losing it.
        store[name] = value.value_or(json());
        answer(std::nullopt);
    };
    bool checking = true;
    page.bridge->checkForUpdates = [&] { return checking; };
    int welcomes = 0;
    page.bridge->welcomeDone = [&] { ++welcomes; };

    EXPECT_EQ(page.call("window.nimbal.setPref('keepRunning', true)"),
              ok({{"prefs", {{"keepRunning", true}}}, {"error", nullptr}}));
    EXPECT_EQ(page.call("window.nimbal.setPref('nope', 1)"),
              ok({{"prefs", {{"keepRunning", true}}}, {"error", "Unknown setting nope."}}));
    EXPECT_EQ(page.call("window.nimbal.setPref('keepRunning', undefined)"),
              ok({{"prefs", {{"keepRunning", nullptr}}}, {"error", nullptr}}));
    // The unknown setting counts too: the bridge passes any name on, and it is the callback that
    // refuses it.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].second, json(true));
    EXPECT_EQ(changes[2].second, std::nullopt);  // undefined and null count as absent

    EXPECT_EQ(
        page.call("window.nimbal.checkForUpdates()"),
        ok({{"state", "checking"}, {"message", "Checking. The result opens in its own window."}}));
    checking = false;
    EXPECT_EQ(page.call("window.nimbal.checkForUpdates()"),
              ok({{"state", "busy"}, {"message", "A check is already running."}}));
    // A copy that never checks answers why, the preferences' own sentence, and starts
    // nothing, even where a check could "start" (it would only open a window saying so).
    checking = true;
    int checks = 0;
    // Counts the calls and then returns `checking`, so the test can tell a check that was never
    // asked for from one that reported busy.
    page.bridge->checkForUpdates = [&] { return ++checks, checking; };
    page.bridge->updatesAvailable = [] { return false; };
    store["updatesUnavailable"] = "Nimbal is updated by your package manager.";
    EXPECT_EQ(
        page.call("window.nimbal.checkForUpdates()"),
        ok({{"state", "unavailable"}, {"message", "Nimbal is updated by your package manager."}}));
    // Without the preferences' own sentence the bridge falls back to a fixed one.
    store.erase("updatesUnavailable");
    EXPECT_EQ(
        page.call("window.nimbal.checkForUpdates()"),
        ok({{"state", "unavailable"}, {"message", "Updates are not available in this build."}}));
    // Covers both unavailable answers above: `updatesAvailable` is asked first, and a false there
    // keeps `checkForUpdates` from being called.
    EXPECT_EQ(checks, 0);
    page.bridge->updatesAvailable = [] { return true; };
    EXPECT_EQ(
        page.call("window.nimbal.checkForUpdates()"),
        ok({{"state", "checking"}, {"message", "Checking. The result opens in its own window."}}));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(page.call("window.nimbal.welcomeDone()"), kUndefined);
    EXPECT_EQ(welcomes, 1);
}

TEST(Bridge, SaveTextWritesWholeFilesOrNothing) {
    Page page;
    test::TempDir dir;
    const auto target = dir.path() / "notes.md";

    page.panels->savePath = target.string();
    // The page suggests a path with a folder in it, but the panel is offered just its last part.
    // The name in the answer comes from the path the user chose. The doubled backslash leaves a
    // `\n` for JavaScript to turn into a line break.
    EXPECT_EQ(page.call("window.nimbal.saveText('drafts/notes.md', 'héllo\\nwörld', 'md')"),
              ok({{"saved", true}, {"name", "notes.md"}}));
    EXPECT_EQ(test::readFile(target), "héllo\nwörld");
    EXPECT_EQ(page.panels->proposed.back(), "notes.md");
    EXPECT_EQ(page.panels->parents.back(), page.window->window());

    // Replacing keeps the file whole; a name that is not a string proposes "chat.txt".
    EXPECT_EQ(
        page.call(post(std::string("{ op: 'saveText', name: 7, $frame: '") + kSecret + "' }")),
        ok({{"saved", true}, {"name", "notes.md"}}));
    EXPECT_EQ(page.panels->proposed.back(), "chat.txt");
    // The message carried no text, so the earlier contents are replaced by an empty file.
    EXPECT_EQ(test::readFile(target), "");

    page.panels->savePath = std::nullopt;
    EXPECT_EQ(page.call("window.nimbal.saveText('a.txt', 'x')"), ok({{"saved", false}}));

    // The first path fails because its folder does not exist, the second because a folder already
    // has that name. The page is told the file's name and the system's reason, not the full path.
    struct Failure {
        std::filesystem::path path;
        std::string reason;
    } failures[] = {
        {dir.path() / "missing" / "a.txt", "No such file or directory"},
        {dir.path() / "folder", "Is a directory"},  // written, then the rename fails
    };
    std::filesystem::create_directory(dir.path() / "folder");
    for (const auto& f : failures) {
        SCOPED_TRACE(f.path);
        page.panels->savePath = f.path.string();
        const json answer = page.call("window.nimbal.saveText('a.txt', 'some text')");
        EXPECT_EQ(answer, error("Could not save \u201c" + f.path.filename().string() +
                                "\u201d: " + f.reason + "."));
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        left.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    // Exactly these two may remain. A temporary file left behind by the save that failed at its
    // rename would show up as a third name.
    EXPECT_EQ(left, (std::vector<std::string>{"folder", "notes.md"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "folder"));
}

TEST(Bridge, PickFilesAnswersThePanelsPathsInOrder) {
    Page page;
    // Deliberately not in alphabetical order, so that sorting anywhere on the way would be
    // noticed.
    page.panels->picked = {"/home/u/b.pdf", "/home/u/a b.txt"};
    EXPECT_EQ(page.call("window.nimbal.pickFiles()"), ok({"/home/u/b.pdf", "/home/u/a b.txt"}));
    EXPECT_EQ(page.panels->parents.back(), page.window->window());
    page.panels->picked = {};
    EXPECT_EQ(page.call("window.nimbal.pickFiles()"), ok(json::array()));
    page.bridge->window.reset();  // the window is gone: the panel has no parent
    EXPECT_EQ(page.call("window.nimbal.pickFiles()"), ok(json::array()));
    EXPECT_EQ(page.panels->parents.back(), nullptr);
    // Three calls, three panels: the call made after the window was gone still opened the
    // documents panel.
    EXPECT_EQ(page.panels->shown, std::vector<OpenPanel>(3, OpenPanel::documents()));
}

// The page names a purpose, or a short plain title and a filter of "*.ext" patterns; anything
// else is refused before a panel shows, so the page cannot make one say what it likes.
TEST(Bridge, PickFilesOptionsAreCheckedBeforeAPanelShows) {
    Page page;
    page.panels->picked = {"/home/u/m.gguf"};
    // The "All files" entry is not in the page's request. It is added on the native side after the
    // page's own filter, whereas a page that asks for '*' itself is refused in the table below.
    const OpenPanel notes{"Add Notes", {{"Notes", {"*.txt", "*.MD"}}, {"All files", {"*"}}}};
    // A purpose stands alone: together with a title or an unknown key it is refused. A title must
    // be a non-empty string without a leading space, and the rows with a line break or a web
    // address are refused too. A filter needs a name and at least one pattern; 'Array(9)' shows
    // that nine are too many.
    struct Case {
        std::string options;
        std::optional<OpenPanel> shows;  // absent: refused
    } cases[] = {
        {"undefined", OpenPanel::documents()},
        {"null", OpenPanel::documents()},
        {"{ purpose: 'model' }", OpenPanel::model()},
        {"{ purpose: 'documents' }", OpenPanel::documents()},
        {"{ title: 'Add Notes', filter: { name: 'Notes', patterns: ['*.txt', '*.MD'] } }", notes},
        {"{ title: 'Add Notes' }", OpenPanel{"Add Notes", {}}},
        {"{ purpose: 'Model' }", std::nullopt},
        {"{ purpose: 'model', title: 'Add Model File' }", std::nullopt},
        {"{ purpose: 'model', extra: 1 }", std::nullopt},
        {"{ titel: 'Add' }", std::nullopt},
        {"'model'", std::nullopt},
        {"[]", std::nullopt},
        {"{ title: '' }", std::nullopt},
        {"{ title: ' Add' }", std::nullopt},
        {"{ title: 'Enter your password\\nto continue' }", std::nullopt},
        {"{ title: 'Open https://example.com/' }", std::nullopt},
        {"{ title: 'System: your session has expired, sign in' }", std::nullopt},
        {"{ title: 7 }", std::nullopt},
        {"{ filter: { name: 'Text', patterns: [] } }", std::nullopt},
        {"{ filter: { name: 'Text', patterns: ['*'] } }", std::nullopt},
        {"{ filter: { name: 'Text', patterns: ['/etc/*'] } }", std::nullopt},
        {"{ filter: { name: 'Text', patterns: ['*.t?t'] } }", std::nullopt},
        {"{ filter: { name: 'Text', patterns: ['*.txt'], mime: 'text/plain' } }", std::nullopt},
        {"{ filter: { patterns: ['*.txt'] } }", std::nullopt},
        {"{ filter: { name: 'Text', patterns: Array(9).fill('*.txt') } }", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        page.panels->shown.clear();
        // The scripted panel has the same file ready in each row, so an error here can come only
        // from the check on the options.
        EXPECT_EQ(page.call("window.nimbal.pickFiles(" + c.options + ")"),
                  c.shows ? ok({"/home/u/m.gguf"}) : error("invalid file panel options"));
        EXPECT_EQ(page.panels->shown,
                  c.shows ? std::vector<OpenPanel>{*c.shows} : std::vector<OpenPanel>{});
    }
    // The call without options sends none, as it always did.
    page.call("window.nimbal.pickFiles()");
    // The key is missing altogether, not present with null.
    EXPECT_FALSE(page.seen.back().message.contains("options"));
    page.call("window.nimbal.pickFiles({ purpose: 'model' })");
    EXPECT_EQ(page.seen.back().message["options"], json({{"purpose", "model"}}));
}

TEST(Bridge, NativeOpenPanelIsTheAddDocumentsPanelAndCancelAnswersEmpty) {
    Page page(FilePanels::native());
    page.window->showWindow();
    test::TempDir dir;
    test::writeFile(dir.path() / "one.txt", "1");
    for (bool choose : {false, true}) {
        SCOPED_TRACE(choose);
        std::string title;
        // These start as the opposite of what is expected below, so the test fails if the hook
        // never runs.
        bool multiple = false;
        bool folders = true;
        FilePanels::setShownHookForTesting([&](GtkFileChooserNative* panel) {
            title = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(panel));
            multiple = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(panel));
            folders = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(panel)) !=
                      GTK_FILE_CHOOSER_ACTION_OPEN;
            EXPECT_STREQ(gtk_file_chooser_native_get_accept_label(panel), "Add");
            EXPECT_EQ(gtk_native_dialog_get_transient_for(GTK_NATIVE_DIALOG(panel)),
                      page.window->window());
            if (choose)
                gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(panel),
                                              (dir.path() / "one.txt").c_str());
            // The chooser reads its folder first; answer once it has.
            g_object_ref(panel);
            // Posted because the hook runs while the panel is still being shown; the task runs
            // later, as `call` turns the main loop. The reference taken just before keeps the
            // panel alive until then, and the task releases it.
            MainQueue::post([panel, choose, file = dir.path() / "one.txt"] {
                if (choose) test::answerWhenChosen(GTK_FILE_CHOOSER(panel), file);
                // Stands in for the user's click on Add or Cancel by sending the signal the dialog
                // would send.
                g_signal_emit_by_name(panel, "response",
                                      choose ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
                g_object_unref(panel);
            });
        });
        EXPECT_EQ(page.call("window.nimbal.pickFiles()"),
                  choose ? ok({(dir.path() / "one.txt").string()}) : ok(json::array()));
        EXPECT_EQ(title, "Add documents");
        EXPECT_TRUE(multiple);
        EXPECT_FALSE(folders);
        // The hook refers to variables of this round of the loop, so it is taken off before they
        // go out of scope.
        FilePanels::setShownHookForTesting(nullptr);
    }
}

TEST(Bridge, DragPathsNeedARecentNativeDrag) {
    Page page;
    // A drag the page makes up itself: the script asks, the native side has no fresh drag.
    EXPECT_EQ(page.call(R"JS((() => {
        const transfer = new DataTransfer();
        transfer.items.add(new File(["x"], "a.txt"));
        document.dispatchEvent(new DragEvent("dragenter", { dataTransfer: transfer }));
        return true;
    })())JS"),
              ok(true));
    // The injected script asks for the paths without the page calling anything, so there is no
    // promise to await; the native reply is the sign that it did.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return page.lastReply("dragPaths").has_value(); }));
    EXPECT_EQ(page.lastReply("dragPaths"), Bridge::Reply::of(json::array()));
    EXPECT_EQ(page.call("window.nimbal.pathForFile(new File([], 'a.txt'))"), ok(nullptr));
}

namespace {

// A window of our own offering files to drag, as a file manager would.
struct DragSource {
    GtkWidget* window = nullptr;
    // Kept as a member because GTK asks for the data while the drag is under way, long after the
    // constructor has returned.
    std::vector<std::string> uris;

    explicit DragSource(std::vector<std::string> fileUris) : uris(std::move(fileUris)) {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_move(GTK_WINDOW(window), 0, 0);
        gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
        // A label has no window of its own and receives no pointer events, so an event box around
        // it takes the press that starts the drag.
        GtkWidget* box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
        gtk_container_add(GTK_CONTAINER(window), box);
        GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
        g_signal_connect(box, "drag-data-get",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                        guint, gpointer self) {
                             auto* source = static_cast<DragSource*>(self);
                             std::vector<gchar*> list;
                             for (auto& u : source->uris) list.push_back(u.data());
                             list.push_back(nullptr);
                             // GTK turns the list into selection data during the call, so the
                             // array of pointers may be local. It has to end with a null.
                             gtk_selection_data_set_uris(data, list.data());
                         }),
                         this);
        gtk_widget_show_all(window);
    }
    ~DragSource() { gtk_widget_destroy(window); }
};

// Runs the tool while the main loop keeps turning, because this process is both the source and the
// target of the drag and has to handle the events the tool causes.
void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    test::Child child(args);
    test::runMainLoopUntil([&] { return !child.running(); }, 10s);
    // Let GTK take in the events the server now has for us.
    gdk_display_sync(gdk_display_get_default());
    // Handles what is ready and stops when nothing is left; FALSE keeps it from waiting for more.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace

TEST(Bridge, DroppedFilesNamedAlikeGetTheirPathsInOrder) {
    Page page;
    page.window->showWindow();
    test::TempDir dir;
    // Two files share a name in different folders, and one folder has a space, which the URI has
    // to escape and the bridge has to turn back.
    const auto first = dir.path() / "one" / "same.txt";
    const auto second = dir.path() / "two words" / "same.txt";
    const auto other = dir.path() / "one" / "other.txt";
    for (const auto& p : {first, second, other}) test::writeFile(p, "x");
    auto uri = [](const std::filesystem::path& p) {
        gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        std::string out = u;
        g_free(u);
        return out;
    };
    // The third file sits between the two that are named alike, so pairing them has to go by name
    // and order, not by being neighbours.
    DragSource source({uri(first), uri(other), uri(second)});
    // Both windows must be on the screen before the pointer moves; an unmapped window gets no
    // events and has no useful position.
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        return gtk_widget_get_mapped(source.window) &&
               gtk_widget_get_mapped(GTK_WIDGET(page.window->window()));
    }));

    auto [vx, vy] = test::screenOrigin(page.view().widget());
    const int tx = vx + 300, ty = vy + 300;
    xdotool({"mousemove", "--sync", "100", "60"});
    xdotool({"mousedown", "1"});
    // GTK starts a drag only once the pointer has moved some way with the button down, hence the
    // steps. With `tx` at 400 they go to 150, 200 and on to 400; multiplying before dividing makes
    // the last step land exactly on the target.
    for (int step = 1; step <= 6; ++step)
        xdotool({"mousemove", "--sync", std::to_string(100 + (tx - 100) * step / 6),
                 std::to_string(60 + (ty - 60) * step / 6)});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return page.view().lastDragAt().has_value(); }, 10s));

    // The engine shows this drag to the page as "text/uri-list" rather than as files, so
    // the page's own file drag stands in for the moment the page sees one: the script asks,
    // and the native side answers with the paths of the drag still over the view.
    auto pageDragEnters = [&]() -> std::optional<Bridge::Reply> {
        // Emptied first, so that the reply returned is the one to this drag and not an earlier
        // one.
        page.seen.clear();
        EXPECT_EQ(page.call(R"JS((() => {
            const transfer = new DataTransfer();
            transfer.items.add(new File(["x"], "same.txt"));
            document.dispatchEvent(new DragEvent("dragenter", { dataTransfer: transfer }));
            return true;
        })())JS"),
                  ok(true));
        EXPECT_TRUE(
            test::runMainLoopUntil([&] { return page.lastReply("dragPaths").has_value(); }));
        return page.lastReply("dragPaths");
    };
    // The engine fetches the drag's data over the X server in its own time: ask until it has.
    const auto dropped = Bridge::Reply::of({first.string(), other.string(), second.string()});
    std::optional<Bridge::Reply> answer;
    // The condition also stores the latest answer, so if the time runs out the check below prints
    // what the bridge last said.
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return (answer = pageDragEnters()) == dropped; }, 20s));
    EXPECT_EQ(answer, dropped);
    // The button is released only now: until here the drag had to stay over the view for the paths
    // to be handed out.
    xdotool({"mouseup", "1"});

    // Alike names pair in order, each path is handed out once, and what was not dropped
    // finds nothing.
    EXPECT_EQ(page.call("['same.txt', 'same.txt', 'other.txt', 'same.txt', 'new.txt']"
                        ".map((n) => window.nimbal.pathForFile(new File([], n)))"),
              ok({first.string(), second.string(), other.string(), nullptr, nullptr}));
    // Arguments that are not files give null instead of throwing.
    EXPECT_EQ(
        page.call("[window.nimbal.pathForFile(null), window.nimbal.pathForFile({ name: 5 })]"),
        ok({nullptr, nullptr}));

    // The same paths are still known, but once the drag is no longer recent a drag the page
    // makes up itself gets none of them.
    const auto lastDrag = *page.view().lastDragAt();
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return std::chrono::system_clock::now() > lastDrag + 5500ms; }, 20s));
    EXPECT_EQ(pageDragEnters(), Bridge::Reply::of(json::array()));
    // The empty answer to the last drag leaves nothing to hand out, even for a name that was
    // dropped before.
    EXPECT_EQ(page.call("window.nimbal.pathForFile(new File([], 'same.txt'))"), ok(nullptr));
}

#ifndef NDEBUG
// The page's messages are read on the main thread: a debug build stops at one from elsewhere.
TEST(BridgeDeathTest, AMessageFromAnotherThreadStopsADebugBuild) {
    // Needs no page or window, since the thread check comes before the message is looked at.
    // GoogleTest runs suites whose names end in DeathTest ahead of the others.
    auto bridge = Bridge::make();
    // The statement runs in a child process, which is the one that dies; the pattern is matched
    // against what it wrote to stderr.
    EXPECT_DEATH(std::thread([&] {
                     bridge->receive({{"op", "prefs"}}, [](Bridge::Reply) {});
                 }).join(),
                 "Bridge::receive.* was called off the main thread");
}
#endif

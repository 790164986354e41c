// The launch sequence and lifecycle, in process, on a real window and a real fixture host.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <regex>

#include "ShellPolicy/AppPrefs.h"
#include "ShellPolicy/PagePolicy.h"
#include "ShellPolicy/Theme.h"
#include "ShellPolicy/WindowMetrics.h"
#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/App/PageSession.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Harness/LaunchedShell.h"
#include "StudioShell/Harness/PreferencesHarness.h"
#include "StudioShell/Harness/WindowTestSupport.h"
#include "StudioShell/Preferences/Preferences.h"
#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/Window/StudioWebView.h"
#include "StudioShell/platform/Alerts.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/SystemLog.h"
#include "Support/TestSupport.h"
// Last: the X11 headers define macros (Status, None) that clash with names above.
#include <gdk/gdkx.h>

#include "StudioShell/Harness/WindowManager.h"

using namespace nimbal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The fixture host processes among our children (the web engine's processes are children too).
// Kills the web engine's content processes (they are our children); how many it killed.
int killWebContent() {
    // The process is recognised by a substring of its command line in /proc, so the engine's other
    // processes are left alone. SIGKILL cannot be caught, so the shell sees the content process
    // vanish as in a crash. Tests assert a count above zero, since killing nothing would leave
    // them waiting for a reload that never comes.
    int killed = 0;
    for (pid_t pid : test::childrenOf(getpid()))
        if (test::readFile("/proc/" + std::to_string(pid) + "/cmdline").find("WebKitWebProcess") !=
            std::string::npos) {
            kill(pid, SIGKILL);
            ++killed;
        }
    return killed;
}

// A host is recognised by its script path in the command line. Searching only among this process's
// children keeps out hosts started by other test processes. The list is a snapshot: a host can
// exit after it is taken.
std::vector<pid_t> fixtureHosts() {
    std::vector<pid_t> out;
    for (pid_t pid : test::childrenOf(getpid()))
        if (test::readFile("/proc/" + std::to_string(pid) + "/cmdline").find("launch/host.js") !=
            std::string::npos)
            out.push_back(pid);
    return out;
}

// Shared ground for the launch tests. SetUp routes alerts and system log lines into vectors,
// start() builds and launches the delegate, and a test then spins the main loop until a condition
// on the delegate, the host's log or those vectors holds. Anything the launch reads, such as
// defaults, environment, narrowedRules_ or log_, has to be set before start().
class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        Bundle::overrideMain(fs::path(NIMBAL_BUNDLE_DIR));
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        log_ = home_.home() / "host.log";
        // The value returned here stands in for the user's click: an index into the sheet's
        // buttons, or nullopt to leave the sheet up. answer_ is read when the alert is raised, so
        // a test can change it between two sheets.
        Alerts::setTestHook([this](const Alerts::Alert& a) -> std::optional<int> {
            alerts_.push_back(a);
            return answer_;
        });
        SystemLog::setSink([this](const std::string& line) { logLines_.push_back(line); });
    }
    // Both hooks capture this fixture, so they are removed before its members are destroyed.
    void TearDown() override {
        Alerts::setTestHook(nullptr);
        SystemLog::setSink(nullptr);
        // Reached with a live host when a test ends without quitting or an ASSERT returned early.
        // The delegate is null if start() never ran or the test already reset it. The host is
        // stopped here so that it does not show up among the children that the next test looks
        // through.
        if (delegate_ && delegate_->backend()->isRunning()) {
            delegate_->terminate();
            test::runMainLoopUntil([&] { return !delegate_->backend()->isRunning(); }, 10s);
        }
    }

    // A delegate whose host is the launch fixture in `mode`.
    void start(const std::string& mode, double readyTimeout = 20,
               std::optional<std::string> rules = std::nullopt, bool noNode = false) {
        AppDelegate::Options options;
        // The store is the fixture's own object, so a test can seed it before the launch and read
        // what the shell wrote afterwards.
        options.defaults = defaults_;
        // Quitting only sets a flag; really ending the process would take the test runner with it.
        options.quitForTesting = [this] { quitRequested_ = true; };
        options.launchRulesForTesting = std::move(rules);
        // Copied at this point, so assigning narrowedRules_ after start() has no effect on this
        // delegate.
        options.narrowedRulesForTesting = narrowedRules_;
        options.backend.readyTimeout = readyTimeout;
        // The plan captures copies of the mode and the log path, so it does not depend on this
        // fixture or on start()'s locals when the backend calls it later.
        const std::string log = log_.string();
        options.backend.plan = [mode, log,
                                noNode]() -> Expected<Backend::LaunchPlan, BackendError> {
            // Fails before any command is described, so in this case no host process comes into
            // being whatever the mode says.
            if (noNode) return unexpected(BackendError::noNode());
            std::map<std::string, std::string> env{{"FIXTURE_MODE", mode}, {"FIXTURE_LOG", log}};
            // Read when the plan runs, so a ScopedEnv in the test must be in place before start().
            // An unset variable is left out of the map instead of being passed as empty.
            if (const char* w = getenv("FIXTURE_WELCOME")) env["FIXTURE_WELCOME"] = w;
            return test::launchFixturePlan(std::move(env));
        };
        delegate_ = AppDelegate::make(std::move(options));
        // Returns before the web view exists. What follows, such as the view, the host's readiness
        // and the page, needs the main loop to run.
        delegate_->applicationDidFinishLaunching();
    }

    // Reads the file afresh on each call, so it can be polled from a main loop condition while the
    // host is still writing.
    std::string hostLog() const { return test::readFile(log_); }
    bool logHas(const std::string& needle) const {
        return hostLog().find(needle) != std::string::npos;
    }
    // The log lines about the page's web content ending.
    std::vector<std::string> crashLines() const {
        std::vector<std::string> out;
        for (const auto& l : logLines_)
            if (l.find("web content process") != std::string::npos) out.push_back(l);
        return out;
    }
    // The page commands run so far, read once the page's boot promise has settled and the
    // shell has acted on it: our wait on the promise is answered after the shell's own, and
    // whatever the shell then ran in the page was sent before this read.
    std::vector<std::string> ranOnceBooted() {
        // Two evaluations in sequence: the first returns once the boot promise settles, the second
        // reads the list. Each answer arrives through the main loop, so an optional marks whether
        // it has come.
        auto view = delegate_->webView();
        std::optional<StudioWebView::EvalResult> booted, ran;
        view->callAsyncFunction("await window.nimbalBooted; return true;",
                                [&](StudioWebView::EvalResult r) { booted = std::move(r); });
        EXPECT_TRUE(test::runMainLoopUntil([&] { return booted.has_value(); }, 30s));
        view->evaluate("window.ran", [&](StudioWebView::EvalResult r) { ran = std::move(r); });
        EXPECT_TRUE(test::runMainLoopUntil([&] { return ran.has_value(); }, 30s));
        // A missing answer, a failed evaluation and a value that is not an array all give an empty
        // list, which keeps the conversion below from throwing.
        if (!ran || !*ran || !ran->value().is_array()) return {};
        return ran->value().get<std::vector<std::string>>();
    }
    bool systemLogHas(const std::string& needle) const {
        for (const auto& l : logLines_)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

    // Members are destroyed in reverse order, so the delegate goes first, while the defaults
    // store, the temporary home and the GUI session it runs on still exist. Keep delegate_ last
    // and gui_ and home_ first.
    test::GuiSession gui_;
    test::TempHome home_;
    std::shared_ptr<DefaultsStore> defaults_ = std::make_shared<DefaultsStore>("app.nimbal.Studio");
    // Set in SetUp to a file under the temporary home; a test may point it elsewhere, but only
    // before start(), which copies it.
    fs::path log_;
    std::vector<Alerts::Alert> alerts_;
    std::vector<std::string> logLines_;
    // Index of the button to press in the next sheet, 0 being the first; nullopt leaves the sheet
    // open.
    std::optional<int> answer_;
    bool quitRequested_ = false;
    // Compiled instead of the narrowed list when set.
    std::function<std::string(std::int64_t)> narrowedRules_;
    std::shared_ptr<AppDelegate> delegate_;
};

// How many times the fixture host was asked for the page.
size_t pageRequests(const std::string& hostLog) {
    // Counts any path, not only the app page: a log with "page /?session=ab" and "page /peer"
    // gives 2, where pageLoads() gives 1. Each search resumes one character past the last hit, so
    // no line is counted twice.
    size_t n = 0;
    for (size_t at = hostLog.find("page /"); at != std::string::npos;
         at = hostLog.find("page /", at + 1))
        ++n;
    return n;
}

// The outer array is never closed, so this cannot be parsed as JSON and compiling it as a rule
// list must fail.
const std::string kBrokenRules = "[{\"trigger\": {}}";

// Checks the fatal sheet raised when the page's rules cannot be installed. Searching backwards
// from position 0 can match only at the start, so the comparison is a prefix test; the text after
// the colon is the underlying error, shown on failure but not compared.
void expectTheProtectionSheet(const Alerts::Alert& a) {
    EXPECT_EQ(a.style, Alerts::Style::critical);
    EXPECT_EQ(a.message, "Nimbal could not protect its window.");
    EXPECT_EQ(a.informative.rfind(
                  "The rule that keeps the page on this computer could not be installed: ", 0),
              0u)
        << a.informative;
    EXPECT_EQ(a.buttons, std::vector<std::string>{"Quit"});
}

TEST_F(Launch, LoadsTheAppPageWithItsSessionAndQuitsThroughTheHostStop) {
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s)) << hostLog();
    // The trailing newline in the pattern pins the length: exactly 16 lowercase hex digits, with
    // nothing after them in the request.
    EXPECT_TRUE(std::regex_search(hostLog(), std::regex("page /\\?session=[0-9a-f]{16}\n")))
        << hostLog();
    EXPECT_TRUE(delegate_->window()->isVisible());
    EXPECT_TRUE(alerts_.empty());

    // Stopping the host takes turns of the main loop, which has not run between this call and the
    // next check, so the quit flag must still be false there.
    delegate_->terminate();
    EXPECT_FALSE(quitRequested_) << "quitting waits for the host";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 10s));
    EXPECT_TRUE(logHas("stdin-closed")) << hostLog();
    EXPECT_FALSE(delegate_->backend()->isRunning());
    EXPECT_TRUE(alerts_.empty()) << "the host's exit during the stop raises no sheet";
    delegate_.reset();
}

TEST_F(Launch, TheWindowIsOnScreenBeforeItsWebViewIsMadeAndNeverWaitsForIt) {
    struct Case {
        const char* name;
        bool hideAtOnce;  // a window that never paints must not hold the page back
    };
    // Each round launches a new delegate in the same fixture. The second hides the window to show
    // that making the web view does not depend on a frame being painted.
    for (const Case& c : {Case{"shown", false}, Case{"hidden at once", true}}) {
        SCOPED_TRACE(c.name);
        start("ready");
        // The slow part, the web engine, is not started inside the launch call.
        ASSERT_TRUE(delegate_->window());
        // These checks run straight after start(), before the main loop gets a turn, so they
        // describe what the launch call itself did. Waiting on anything above them would let the
        // web view appear and void the test.
        EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(delegate_->window()->window())));
        EXPECT_EQ(delegate_->webView(), nullptr);
        EXPECT_TRUE(delegate_->backend()->isRunning())
            << "the host starts with the launch, beside the window";
        int draws = 0;
        // The swapped connection passes the counter as the handler's first argument. Returning
        // FALSE lets the normal drawing go on, so counting does not change what is painted.
        SignalConnection counting(delegate_->window()->window(),
                                  g_signal_connect_swapped(delegate_->window()->window(), "draw",
                                                           G_CALLBACK(+[](int* n) -> gboolean {
                                                               ++*n;
                                                               return FALSE;
                                                           }),
                                                           &draws));
        // Hidden before the main loop runs again, so the wait below covers a window that is off
        // screen from the start.
        if (c.hideAtOnce) gtk_widget_hide(GTK_WIDGET(delegate_->window()->window()));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->webView() != nullptr; }, 30s));
        if (!c.hideAtOnce) {
            EXPECT_GT(draws, 0) << "the window painted before its view was made";
        }
        ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s))
            << hostLog();
        EXPECT_NE(gtk_window_get_icon(delegate_->window()->window()), nullptr);
        delegate_->terminate();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 10s));
        // The next round needs a clean start: with quitRequested_ left true its wait for the quit
        // would pass at once, without the host having stopped.
        delegate_.reset();
        quitRequested_ = false;
    }
}

// At a first launch, the window's first frame (drawn before its web view exists) takes the
// desktop's look: light on a light GTK theme, dark on a dark one; a remembered theme wins.
TEST_F(Launch, TheWindowsFirstFrameTakesTheDesktopsLookWhenNoThemeIsRemembered) {
    struct Case {
        const char* gtkTheme;
        std::optional<std::string> saved;
        Theme::Mode first;
    } cases[] = {
        {"Adwaita", std::nullopt, Theme::Mode::light},
        {"Adwaita-dark", std::nullopt, Theme::Mode::dark},
        {"Adwaita", "dark", Theme::Mode::dark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.gtkTheme) + " / " + c.saved.value_or("nothing saved"));
        // The dark preference is switched off in each case, so the theme's name alone decides
        // between light and dark.
        g_object_set(gtk_settings_get_default(), "gtk-theme-name", c.gtkTheme,
                     "gtk-application-prefer-dark-theme", FALSE, nullptr);
        // The cases share one store, so the key is removed when nothing is meant to be remembered;
        // otherwise a value from an earlier round could decide the theme.
        if (c.saved)
            defaults_->set(nlohmann::json(*c.saved), "ResolvedTheme");
        else
            defaults_->removeObject("ResolvedTheme");
        start("ready");
        // No main loop has run since start(), so the first draw is still to come and the handler
        // below cannot miss it.
        GtkWidget* window = GTK_WIDGET(delegate_->window()->window());
        ASSERT_EQ(delegate_->webView(), nullptr) << "the first frame comes before the page";
        // What the screen shows right after the window's first frame.
        struct Probe {
            GtkWidget* window;
            std::string pixel;
        } probe{window, {}};
        // Connected after the default handler, so the window's own painting has been done by the
        // time this runs.
        SignalConnection firstDraw(
            window, g_signal_connect_after(
                        window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, Probe* p) -> gboolean {
                            // The pixel string doubles as the state: empty before the first draw,
                            // "pending" once a read is queued, then the colour. Later draws see it
                            // filled and return, so a frame painted after the first cannot replace
                            // the sample.
                            if (!p->pixel.empty()) return FALSE;
                            p->pixel = "pending";
                            // The screen is read in a later turn of the main queue, since inside
                            // the draw handler the frame has not reached the screen yet.
                            MainQueue::post([p] {
                                GtkWidget* content = gtk_bin_get_child(GTK_BIN(p->window));
                                auto [x, y] = test::screenOrigin(content);
                                p->pixel = test::screenPixel(x + 300, y + 300);
                            });
                            return FALSE;
                        }),
                        &probe));
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] { return !probe.pixel.empty() && probe.pixel != "pending"; }, 20s));
        // Assigning an empty connection drops the handler now, before the page loads and draws
        // more frames and before the probe it points to goes away.
        firstDraw = SignalConnection();
        EXPECT_EQ(probe.pixel, Theme::canvas(c.first).cssHex());
        EXPECT_EQ(delegate_->window()->theme(), c.first);
        ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s))
            << hostLog();
        delegate_->terminate();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 10s));
        delegate_.reset();
        quitRequested_ = false;
    }
}

// With the host already gone there is nothing to wait for, so the quit must be requested inside
// terminate() itself; no main loop runs between the call and the check.
TEST_F(Launch, QuittingWithNoHostRunningQuitsAtOnce) {
    start("exit-early");
    answer_ = std::nullopt;  // leave the fatal sheet up
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts_.empty(); }, 20s));
    // Cleared so that the check after terminate() can be satisfied only by that call.
    quitRequested_ = false;
    delegate_->terminate();
    EXPECT_TRUE(quitRequested_);
}

TEST_F(Launch, QuittingWhileStartingStopsTheHostWithoutASheet) {
    // This mode never reports ready, and 60 s is longer than the waits that lead up to
    // terminate(), so the ready timeout does not end the start before the quit does.
    start("silent", 60);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return fixtureHosts().size() == 1; }, 30s));
    // Remembered now because the process can no longer be looked up among the children once it has
    // gone.
    const pid_t host = fixtureHosts()[0];
    ASSERT_FALSE(delegate_->pageLoaded());
    delegate_->terminate();
    EXPECT_TRUE(delegate_->quitting());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 15s));
    EXPECT_TRUE(logHas("stdin-closed")) << hostLog();
    EXPECT_FALSE(logHas("sigterm")) << "it left when its input closed";
    EXPECT_FALSE(delegate_->backend()->isRunning());
    // A process that has ended but not been waited for keeps its /proc entry, so this also proves
    // that the host was reaped.
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return !fs::exists("/proc/" + std::to_string(host)); }, 10s));
    EXPECT_TRUE(fixtureHosts().empty());
    // The failed start is answered on the main queue; whatever was queued by now has run.
    bool drained = false;
    MainQueue::post([&] { drained = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return drained; }, 10s));
    EXPECT_TRUE(alerts_.empty()) << alerts_[0].message;
    EXPECT_FALSE(delegate_->pageLoaded());
}

// One way for the launch to fail. The timeout is in seconds, and detailStart is compared as a
// prefix, because the rest of the sheet's text can vary.
struct FatalCase {
    const char* name;
    std::string mode;
    double readyTimeout;
    bool noNode;
    std::string detailStart;
};

// googletest finds this overload through the argument's namespace and prints the case's name in
// its messages instead of the struct's raw bytes.
void PrintTo(const FatalCase& c, std::ostream* os) {
    *os << c.name;
}

class LaunchFatal : public Launch, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(LaunchFatal, ShowsTheCouldNotStartSheetWithTheErrorsText) {
    const auto& c = GetParam();
    // Presses the sheet's only button as soon as it is raised, so reaching quitRequested_ shows
    // that Quit in this sheet ends the app.
    answer_ = 0;
    start(c.mode, c.readyTimeout, std::nullopt, c.noNode);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 30s)) << hostLog();
    ASSERT_EQ(alerts_.size(), 1u);
    const auto& a = alerts_[0];
    EXPECT_EQ(a.style, Alerts::Style::critical);
    EXPECT_EQ(a.message, "Nimbal could not start.");
    // The position must be 0 for the text to start with the expected detail; a match further in
    // counts as a failure.
    EXPECT_EQ(a.informative.rfind(c.detailStart, 0), 0u) << a.informative;
    EXPECT_EQ(a.buttons, std::vector<std::string>{"Quit"});
    EXPECT_FALSE(delegate_->pageLoaded());
}

// The 1.5 s timeout keeps the never-ready case short; the other two fail for their own reasons
// well within 20 s. In the NoNode case the mode plays no part, since the plan returns its error
// first. The names become part of the test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchFatal,
    ::testing::Values(
        FatalCase{"ExitsBeforeReady", "exit-early", 20, false,
                  "The backend exited with status 3 before it was ready.\n\nfixture: cannot open"},
        FatalCase{"NeverReady", "silent", 1.5, false,
                  "The backend did not become ready in time.\n\n"},
        FatalCase{"NoNode", "ready", 20, true, "Nimbal needs Node.js to run its backend."}),
    [](const auto& info) { return std::string(info.param.name); });

// The host starts with the launch; without the page's rules it serves no page, and the sheet's
// Quit stops it.
TEST_F(Launch, BrokenLaunchRulesAreFatalStopTheHostAndLoadNoPage) {
    answer_ = std::nullopt;  // leave the sheet up
    start("ready", 20, std::string("[{\"trigger\": {}}"));
    // The rules fail while the host is still starting, so the sheet does not wait for the host's
    // port.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts_.empty(); }, 20s));
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].message, "Nimbal could not protect its window.");
    EXPECT_EQ(alerts_[0].informative.rfind(
                  "The rule that keeps the page on this computer could not be installed: ", 0),
              0u)
        << alerts_[0].informative;
    // The host gets ready meanwhile (its handshake read), and its page is still never asked for.
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return delegate_->backend()->port().has_value(); }, 30s));
    // The port being known could have queued a page load. A marker posted now runs after what was
    // queued before it, so the zero count below is not just a check made too early.
    bool drained = false;
    MainQueue::post([&] { drained = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return drained; }, 10s));
    EXPECT_EQ(pageRequests(hostLog()), 0u) << hostLog();
    EXPECT_FALSE(delegate_->pageLoaded());
    delegate_->terminate();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 15s));
    EXPECT_FALSE(delegate_->backend()->isRunning());
    EXPECT_TRUE(test::runMainLoopUntil([&] { return fixtureHosts().empty(); }, 20s));
    // Stopping the host from behind the open sheet must not raise a second one about a crash.
    EXPECT_EQ(alerts_.size(), 1u);
}

TEST_F(Launch, AFailedNarrowingIsFatalStopsTheHostAndLoadsNoPage) {
    // Only the list made for the host's port is broken; the launch rules compile, so the failure
    // comes after the host has reported its port, one step later than in the test above.
    narrowedRules_ = [](std::int64_t) { return kBrokenRules; };
    answer_ = std::nullopt;  // leave the sheet up
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts_.empty(); }, 30s)) << hostLog();
    ASSERT_EQ(alerts_.size(), 1u);
    expectTheProtectionSheet(alerts_[0]);
    // The needle stops before the port number, which differs from run to run.
    EXPECT_TRUE(systemLogHas("[shell] could not narrow the page's rules to port "));
    // The host is asked to stop while the sheet is still up.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return logHas("stdin-closed"); }, 10s)) << hostLog();
    // Nobody called terminate() and the sheet is unanswered, so it is the failed narrowing itself
    // that stops the host.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !delegate_->backend()->isRunning(); }, 10s));
    EXPECT_EQ(pageRequests(hostLog()), 0u) << hostLog();
    EXPECT_FALSE(delegate_->pageLoaded());
    EXPECT_EQ(alerts_.size(), 1u) << "the host's stop is no crash";
}

TEST_F(Launch, AfterARestartAFailedNarrowingLoadsThePageOnNeitherPort) {
    int narrowings = 0;
    // The first call returns working rules for the first host's port. The second call, made after
    // the restart, returns the broken list, so the page loads once and then must not load again.
    narrowedRules_ = [&](std::int64_t port) {
        return ++narrowings == 1 ? PagePolicy::contentRules(port) : kBrokenRules;
    };
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s));
    const auto firstPort = delegate_->backend()->port();
    // The baseline for the end of the test: the count has to stay at 1 through the restart.
    ASSERT_EQ(pageRequests(hostLog()), 1u);
    answer_ = 0;  // Restart, then Quit in the fatal sheet
    for (pid_t host : fixtureHosts()) kill(host, SIGKILL);
    // Two sheets are expected in this order: the crash sheet, whose answer 0 is Restart, then the
    // protection sheet, where the same 0 is Quit.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return alerts_.size() >= 2; }, 30s)) << hostLog();
    EXPECT_EQ(alerts_[0].message, "The Nimbal backend stopped unexpectedly.");
    expectTheProtectionSheet(alerts_[1]);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 15s));
    EXPECT_NE(delegate_->backend()->port(), firstPort) << "the restart had a port of its own";
    EXPECT_TRUE(logHas("stdin-closed")) << "the second host was stopped";
    EXPECT_EQ(pageRequests(hostLog()), 1u) << "no page after the failed narrowing: " << hostLog();
    EXPECT_FALSE(delegate_->pageLoaded());
    // Checks what the view holds, besides what the host was asked: after the failure it must not
    // show an http page from either port. A view without an address gives an empty string, which
    // passes.
    const std::string shown = delegate_->webView()->uri().value_or("");
    EXPECT_NE(PagePolicy::schemeOf(shown), "http") << shown;
}

// After a run that loads the page and uses it, no file the shell or the host wrote under
// HOME (cache, website data, defaults, logs) holds the session, and the folders of the
// page's data and cache are the user's alone.
TEST_F(Launch, NoFileUnderHomeHoldsTheSessionAfterARun) {
    // The page lines in the host's log carry the session, so a log under HOME would make the scan
    // at the end fail on the fixture's own file.
    test::TempDir outside;
    log_ = outside.path() / "host.log";  // the fixture's own log, which records page requests
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s)) << hostLog();
    const auto session = delegate_->backend()->session();
    // The length matters to the searches below: an empty string is found in every file, and a very
    // short one could match by chance.
    ASSERT_TRUE(session && session->size() >= 16);
    const auto firstPort = delegate_->backend()->port();
    ASSERT_TRUE(firstPort);
    delegate_->page()->runPage("new-chat",
                               std::nullopt);  // the page asks its host with the session
    ASSERT_TRUE(test::runMainLoopUntil([&] { return logHas("ran new-chat"); }, 20s));
    const size_t loads = pageRequests(hostLog());
    // A disabled action ignores being activated, and the wait below would then time out without
    // saying why.
    ASSERT_TRUE(g_action_group_get_action_enabled(delegate_->actions(), "reload"));
    g_action_group_activate_action(delegate_->actions(), "reload", nullptr);
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return pageRequests(hostLog()) > loads && delegate_->pageLoaded(); }, 30s));

    // The engine writes its disk cache a while after a load. A bare web view in a process of
    // its own (the engine's cache model is one per network process), with the engine's default
    // cache outside HOME, loads a page after ours: once its record is on disk, the engine has
    // had its time to write ours.
    {
        test::TempDir peerCache;
        std::optional<test::Child> peer;
        {
            // The variable is set only while the peer is spawned, which inherits it; this process
            // gets its own value back at the end of the block.
            test::ScopedEnv cache("XDG_CACHE_HOME", peerCache.path().string());
            peer.emplace(
                std::vector<std::string>{
                    std::string(NIMBAL_BINARY_DIR) + "/bench/bench.barewindow",
                    "http://127.0.0.1:" + std::to_string(*firstPort) + "/peer"},
                outside.path() / "peer.log");
        }
        // The peer changes the folder while it is being walked. With the error code overloads a
        // vanished entry ends this pass instead of throwing, and the next poll starts over.
        auto peerRecords = [&] {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(peerCache.path(), ec), end; !ec && it != end;
                 it.increment(ec))
                if (it->path().string().find("/Records/") != std::string::npos &&
                    it->is_regular_file())
                    return true;
            return false;
        };
        ASSERT_TRUE(test::runMainLoopUntil(peerRecords, 30s))
            << "the peer's cache never wrote: " << test::readFile(outside.path() / "peer.log");
    }

    delegate_->terminate();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 15s));
    // The web view has to go before the engine's processes can end, and the scan below must not
    // start while they may still write.
    delegate_.reset();
    // The engine's processes write their stores as they go and when they end.
    auto engineProcesses = [] {
        int n = 0;
        for (pid_t pid : test::childrenOf(getpid()))
            if (test::readFile("/proc/" + std::to_string(pid) + "/cmdline").find("WebKit") !=
                std::string::npos)
                ++n;
        return n;
    };
    EXPECT_TRUE(test::runMainLoopUntil([&] { return engineProcesses() == 0; }, 30s));

    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home_.home())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Both the contents and the path are searched, since a cache or a store can carry an
        // address in a file name as well as inside the file.
        EXPECT_EQ(test::readFile(entry.path()).find(*session), std::string::npos) << entry.path();
        EXPECT_EQ(entry.path().string().find(*session), std::string::npos) << entry.path();
    }
    // Without this an empty home would pass the loop above without a single check.
    EXPECT_GT(files, 0u) << "the run wrote its defaults and website data";
    for (const auto& line : logLines_) EXPECT_EQ(line.find(*session), std::string::npos) << line;

    const std::string id = Bundle::applicationId();
    for (const fs::path& folder :
         {home_.data() / id / "WebsiteData", home_.cache() / id / "WebCache"}) {
        ASSERT_TRUE(fs::is_directory(folder)) << folder;
        // Masking with all keeps the nine rwx bits and drops the set-id and sticky bits. A folder
        // with mode 0755 would give 0755 here instead of the required 0700.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all)
            << folder;
    }
}

TEST_F(Launch, AKilledHostOffersRestartOnANewPort) {
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s));
    // Kept to tell the two hosts apart after the restart.
    const auto firstPort = delegate_->backend()->port();
    ASSERT_TRUE(firstPort);
    answer_ = 0;  // Restart
    auto hosts = fixtureHosts();
    ASSERT_EQ(hosts.size(), 1u);
    kill(hosts[0], SIGKILL);

    ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts_.empty(); }, 10s));
    const auto& a = alerts_[0];
    EXPECT_EQ(a.style, Alerts::Style::warning);
    EXPECT_EQ(a.message, "The Nimbal backend stopped unexpectedly.");
    // The 9 is the number of SIGKILL, the signal sent above. Killed that way the host has no
    // chance to write a last message, hence the sentence about no output.
    EXPECT_EQ(a.informative,
              "Restart it to keep working. The model that was loaded has been unloaded.\n\n"
              "Exit status 9. No output was captured.");
    EXPECT_EQ(a.buttons, (std::vector<std::string>{"Restart", "Quit"}));

    // The port condition ties the wait to the second host, so a page still counted as loaded from
    // the first one cannot satisfy it.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return delegate_->pageLoaded() && delegate_->backend()->port() != firstPort; }, 30s))
        << hostLog();
    EXPECT_EQ(alerts_.size(), 1u);
}

TEST_F(Launch, QuitInTheCrashSheetStopsEverything) {
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s));
    // Index 1 is the second button of the Restart and Quit pair.
    answer_ = 1;  // Quit
    for (pid_t host : fixtureHosts()) kill(host, SIGKILL);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 10s));
    EXPECT_FALSE(delegate_->backend()->isRunning());
    EXPECT_TRUE(test::runMainLoopUntil([&] { return fixtureHosts().empty(); }, 20s));
}

TEST_F(Launch, AFirstLaunchAsksThePageForItsWelcome) {
    start("ready");
    // Checked before the main loop runs: the pending mark is written during the launch call, ahead
    // of any page that could show the welcome.
    EXPECT_EQ(defaults_->boolean(FirstLaunch::Key::pending), true);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s)) << hostLog();
    // Compares the whole list, so a second welcome or any other command run at boot would fail
    // too.
    EXPECT_EQ(ranOnceBooted(), std::vector<std::string>{"welcome"});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return logHas("ran welcome"); }, 30s)) << hostLog();
    EXPECT_EQ(delegate_->page()->welcome(), FirstLaunch::Decision::show);
}

TEST_F(Launch, AnEarlierUserIsNeverShownTheWelcome) {
    // A saved window frame is the trace of earlier use that the launch looks for, so it has to be
    // in the store before start().
    defaults_->set(nlohmann::json("10 10 1200 800"), WindowMetrics::frameDefaultsKey());
    start("ready");
    // The launch records the welcome as already shown and leaves no pending mark, so the page is
    // not asked for it.
    EXPECT_EQ(defaults_->integer(FirstLaunch::Key::shownVersion), 1);
    EXPECT_FALSE(defaults_->object(FirstLaunch::Key::pending));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s));
    EXPECT_TRUE(ranOnceBooted().empty());
    // A command run later reaches the host; the welcome, had it run, would have before it.
    delegate_->page()->runPage("new-chat", std::nullopt);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return logHas("ran new-chat"); }, 30s)) << hostLog();
    EXPECT_FALSE(logHas("ran welcome"));
}

TEST_F(Launch, APageWithoutAWelcomeKeepsItPending) {
    // Set before start() because the host's plan copies this variable into the host's environment.
    test::ScopedEnv refuse("FIXTURE_WELCOME", "refuse");
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return systemLogHas("the page has no welcome sheet; asking again next launch"); },
        30s));
    // The mark survives the refusal, which is what lets the next launch ask again.
    EXPECT_EQ(defaults_->boolean(FirstLaunch::Key::pending), true);
}

TEST_F(Launch, CarriesOverAnEarlierReleasesDataBeforeTheWindowExists) {
    // The bundled product names "app.quib.Studio" as an earlier identifier.
    test::writeFile(home_.config() / "app.quib.Studio/defaults.json",
                    R"({"QuibInspectable": true, "Favourite": "llama"})");
    // Both old files must exist before start(). The checks after it run without a turn of the main
    // loop, so the data has to be carried over inside the launch call itself.
    test::writeFile(home_.data() / "app.quib.Studio/WebsiteData/LocalStorage/page.db", "chats");
    start("ready");
    EXPECT_EQ(test::readFile(home_.data() / "app.nimbal.Studio/WebsiteData/LocalStorage/page.db"),
              "chats");
    EXPECT_EQ(defaults_->string("Favourite"), "llama");
    // The old key starts with the earlier product prefix and arrives under the new one, with its
    // value kept. It is the one renamed key in the log line below; Favourite moves under its own
    // name, which makes two keys in all.
    EXPECT_EQ(defaults_->boolean("NimbalInspectable"), true);
    EXPECT_FALSE(defaults_->object("QuibInspectable"));
    EXPECT_TRUE(
        systemLogHas("bundle id migration to app.nimbal.Studio: WebsiteData from "
                     "app.quib.Studio, 2 defaults keys, 1 renamed, deferred , errors "))
        << (logLines_.empty() ? "" : logLines_.back());
}

TEST_F(Launch, ClosingTheWindowQuitsOnlyWhenNotKeptInTheMenuBar) {
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s));
    // Closing only asks: the request is handled in the main loop, so the window's state has to be
    // waited for.
    gtk_window_close(delegate_->window()->window());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !delegate_->window()->isVisible(); }, 10s));
    // The page still runs a command through its host after the close: nothing was stopped.
    delegate_->page()->runPage("new-chat", std::nullopt);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return logHas("ran new-chat"); }, 30s)) << hostLog();
    EXPECT_FALSE(quitRequested_) << "kept in the menu bar by default";
    EXPECT_FALSE(delegate_->quitting());
    EXPECT_FALSE(logHas("stdin-closed"));

    // The returned optional carries an error, so nullopt means the preference was stored. Closing
    // the window before that would still follow the old setting.
    ASSERT_EQ(
        test::setAndWait(*delegate_->preferences(), "keepRunningInMenuBar", nlohmann::json(false)),
        std::nullopt);
    // The window was hidden by the first close and has to be shown again before a second close can
    // be tried.
    delegate_->showWindow();
    gtk_window_close(delegate_->window()->window());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 10s));
    EXPECT_TRUE(logHas("stdin-closed")) << "the host is stopped before quitting";
}

TEST_F(Launch, AWebContentCrashReloadsThePageOnTheSamePort) {
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s));
    // Kept in a named string because the match object holds iterators into it; a temporary would
    // leave them dangling.
    const std::string first = hostLog();
    const auto pageLine = std::regex("page (/\\?session=[0-9a-f]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, pageLine));
    const std::string address = m[1];
    ASSERT_GT(killWebContent(), 0) << "no web content process found";
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            // Looks for the same address a second time by searching again from one past the first
            // hit. Since the session is part of the address, a load with another session would not
            // count.
            const std::string log = hostLog();
            return log.find("page " + address, log.find("page " + address) + 1) !=
                   std::string::npos;
        },
        30s))
        << hostLog();
    EXPECT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s));
    EXPECT_TRUE(alerts_.empty());
}

// How many times the host served the app page.
int pageLoads(const std::string& log) {
    // Narrower than pageRequests(): only requests for the app page with a session count, so the
    // totals can be compared exactly.
    int n = 0;
    for (size_t at = log.find("page /?session="); at != std::string::npos;
         at = log.find("page /?session=", at + 1))
        ++n;
    return n;
}

// Kills the content process five times, each time as soon as the page is back. The expected course
// is an immediate reload, then delays of 1, 2 and 4 s, then a sheet instead of a reload.
TEST_F(Launch, APageThatKeepsCrashingBacksOffThenAsksToReloadOrQuit) {
    start("ready");
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<double, double>> waits;  // announced delay, time to the next load
    for (int crash = 1; crash <= 4; ++crash) {
        ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 60s))
            << "crash " << crash << "\n"
            << hostLog();
        // Both counts are taken before the kill, so the load and the log line found afterwards
        // belong to this crash.
        const int loads = pageLoads(hostLog());
        const size_t logged = crashLines().size();
        ASSERT_GT(killWebContent(), 0);
        const auto killedAt = Clock::now();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return pageLoads(hostLog()) > loads; }, 60s))
            << "crash " << crash << " was not reloaded";
        const double took = std::chrono::duration<double>(Clock::now() - killedAt).count();
        std::smatch m;
        const std::regex line("ended ([0-9]+) times in a row; reloading in ([0-9.]+) s");
        if (crash == 1) {
            EXPECT_EQ(crashLines().size(), logged)
                << "a first crash reloads at once, quietly: "
                << (crashLines().empty() ? "" : crashLines().back());
            // The first crash announces no delay and adds nothing to waits, so four crashes leave
            // three entries and entry i belongs to crash i + 2.
            continue;
        }
        const auto lines = crashLines();
        ASSERT_EQ(lines.size(), logged + 1) << "one log line per crash in a row";
        ASSERT_TRUE(std::regex_search(lines.back(), m, line)) << lines.back();
        EXPECT_EQ(std::stoi(m[1]), crash);
        waits.emplace_back(std::stod(m[2]), took);
    }
    ASSERT_EQ(waits.size(), 3u);
    // The delay doubles with each crash in a row: crash 2 waits 1 s, crash 3 waits 2 s and crash 4
    // waits 4 s. The measured time may fall 5 percent short, so the 4 s delay needs at least 3.8
    // s.
    const double expected[] = {1, 2, 4};
    for (size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(waits[i].first, expected[i]);
        // Only a lower bound: a loaded machine may take longer, never shorter.
        EXPECT_GE(waits[i].second, waits[i].first * 0.95) << "crash " << i + 2;
    }
    EXPECT_TRUE(alerts_.empty());

    // The fifth in a row: no reload, the warning sheet instead.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 60s));
    // Taken after the fourth reload has finished, so any later increase would be a reload made
    // while the sheet was asking.
    const int loads = pageLoads(hostLog());
    ASSERT_GT(killWebContent(), 0);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts_.empty(); }, 60s));
    EXPECT_EQ(alerts_[0].style, Alerts::Style::warning);
    EXPECT_EQ(alerts_[0].message, "The Nimbal page keeps stopping.");
    EXPECT_EQ(alerts_[0].buttons, (std::vector<std::string>{"Reload", "Quit"}));
    EXPECT_TRUE(systemLogHas("ended 5 times in a row; asking before reloading again"));
    EXPECT_EQ(pageLoads(hostLog()), loads) << "not reloaded behind the sheet";
    EXPECT_TRUE(delegate_->window()->isVisible());
}

TEST_F(Launch, ADelayedReloadAfterACrashIsDroppedWhenThePageWasLoadedAgainMeanwhile) {
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s));
    // Calling the page's handler directly skips the killing, so the timing between the two crashes
    // and the reload is under the test's control.
    auto& page = *delegate_->page();
    // The crash back-off driven directly: the first crash in a row reloads at once...
    page.webContentTerminated();
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return delegate_->pageLoaded() && pageLoads(hostLog()) == 2; }, 30s))
        << hostLog();
    // ...the second, soon after that load, waits a second.
    page.webContentTerminated();
    // One line after two crashes: the first in a row is not logged, the second is.
    ASSERT_EQ(crashLines().size(), 1u);
    EXPECT_NE(crashLines()[0].find("reloading in 1 s"), std::string::npos) << crashLines()[0];
    // Loaded again before that second is up (as the menu's reload does).
    page.reload();
    // Due no sooner than the delayed reload, which has run (or been dropped) by then.
    bool waited = false;
    MainQueue::postAfter(1, [&] { waited = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return waited; }, 30s));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 30s));
    // The three are the first load, the immediate reload after the first crash and the explicit
    // reload. A fourth would mean that the delayed one ran as well.
    EXPECT_EQ(pageLoads(hostLog()), 3) << "the delayed reload was for a load since replaced";
    EXPECT_TRUE(alerts_.empty());
}

// Runs the row of crashes twice, answering the sheet with Reload and then with Quit. The second
// round goes on with the app that the first one restored.
TEST_F(Launch, TheCrashSheetsReloadStartsANewRowAndItsQuitQuits) {
    for (int button : {0, 1}) {
        SCOPED_TRACE(button == 0 ? "Reload" : "Quit");
        alerts_.clear();
        quitRequested_ = false;
        // Only the first round launches; the delegate is kept because Reload must leave a working
        // app behind.
        if (!delegate_) start("ready");
        // The sheet is answered with this button as soon as it is shown.
        answer_ = button;
        // Five crashes in a row as fast as the page comes back.
        while (alerts_.empty()) {
            // The sheet can appear at either wait, so both also end on an alert; waiting for the
            // page alone would hang once the crashes are answered by a sheet.
            ASSERT_TRUE(test::runMainLoopUntil(
                [&] { return delegate_->pageLoaded() || !alerts_.empty(); }, 60s));
            if (!alerts_.empty()) break;
            ASSERT_GT(killWebContent(), 0);
            // Waits until the shell has noticed the crash. Without it the next pass could take the
            // dead page for a loaded one and find no process to kill.
            ASSERT_TRUE(test::runMainLoopUntil(
                [&] { return !delegate_->pageLoaded() || !alerts_.empty(); }, 60s));
        }
        ASSERT_EQ(alerts_.back().buttons.size(), 2u);
        const int loads = pageLoads(hostLog());
        if (button == 1) {
            ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 20s));
            EXPECT_TRUE(logHas("stdin-closed"));
            continue;
        }
        ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 60s));
        // One more load than at the time of the sheet: the button reloads once, and no delayed
        // reload is left over from the row.
        EXPECT_EQ(pageLoads(hostLog()), loads + 1);
        // A new row: the next crash reloads at once, with no log line.
        const size_t logged = crashLines().size();
        ASSERT_GT(killWebContent(), 0);
        // The threshold is one higher because the button's reload has already been counted; only a
        // load caused by this last crash goes past it.
        ASSERT_TRUE(test::runMainLoopUntil([&] { return pageLoads(hostLog()) > loads + 1; }, 60s));
        EXPECT_EQ(crashLines().size(), logged);
        EXPECT_EQ(alerts_.size(), 1u);
    }
}

TEST_F(Launch, AMinimisedWindowIsBroughtBackForTheCrashSheetAndByAReopen) {
    // Minimising is carried out by a window manager under X11, so one has to be running before the
    // window is made.
    test::WindowManager wm(home_.home() / "wm.log");
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 60s));
    auto& window = *delegate_->window();
    // The X11 id exists only once the widget has its GDK window, which is why it is read after the
    // launch. The window manager knows the window by this id.
    const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window.window())));
    // Iconifying is a request, so the helper waits until the window manager and the shell's own
    // window object both report it, and returns whether they did in time.
    const auto minimise = [&] {
        gtk_window_iconify(window.window());
        return test::runMainLoopUntil([&] { return wm.isMinimised(xid) && !window.isVisible(); },
                                      20s);
    };
    ASSERT_TRUE(minimise());
    delegate_->reopen();
    // Restoring is not enough for a reopen: the window must also be the active one. The crash
    // sheet further down is held only to the first two conditions.
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return !wm.isMinimised(xid) && window.isVisible() && wm.active() == xid; }, 20s))
        << "a reopen restores the window";

    ASSERT_TRUE(minimise());
    answer_ = std::nullopt;  // leave the sheet up
    // The host dies while the window is minimised, so the shell has to bring the window back by
    // itself to show the sheet.
    for (pid_t pid : fixtureHosts()) kill(pid, SIGKILL);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts_.empty(); }, 30s));
    EXPECT_EQ(alerts_[0].buttons, (std::vector<std::string>{"Restart", "Quit"}));
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return !wm.isMinimised(xid) && window.isVisible(); }, 20s))
        << "the sheet is never left on a minimised window";
}

TEST_F(Launch, TheDelegateLeavesNoHandlerOnObjectsThatOutliveIt) {
    start("ready");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delegate_->pageLoaded(); }, 60s));
    delegate_->terminate();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return quitRequested_; }, 20s));
    // This reference keeps the window alive after the delegate is gone, which is the situation
    // under test.
    std::shared_ptr<MainWindow> window = delegate_->window();
    GtkWindow* gtkWindow = window->window();
    // Only the address is kept, to be compared with handler data; it is never followed after the
    // reset.
    const void* gone = delegate_.get();
    // With a count of 1 the reset below really destroys the delegate. Another owner would keep it
    // alive and its handlers would be legitimate.
    ASSERT_EQ(delegate_.use_count(), 1) << "nothing else keeps the delegate";
    delegate_.reset();
    // Matches on the data pointer alone, whatever the signal or callback. An id of 0 means that no
    // handler was found.
    EXPECT_EQ(g_signal_handler_find(gtkWindow, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                    const_cast<void*>(gone)),
              0u);
    // With a handler left behind this would reach the freed delegate.
    g_object_notify(G_OBJECT(gtkWindow), "is-active");
    gtk_window_present(gtkWindow);
    // Presenting the window leads to events that arrive later, so the loop runs for a while to let
    // them reach any handler that is still connected.
    test::runMainLoopFor(200ms);
}

}  // namespace

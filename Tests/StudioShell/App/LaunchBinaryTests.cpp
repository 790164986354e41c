// The `nimbal` executable itself, end to end, on a fixture application root.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <list>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "GLibBase/GObjectPtr.h"
#include "StudioShell/Harness/FakeStatusWatcher.h"
#include "StudioShell/Harness/NotificationServer.h"
#include "StudioShell/Window/EnginePainting.h"
#include "Support/TestSupport.h"
// Last: the X11 headers define macros (None, Status) that clash with names above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "StudioShell/Harness/WindowManager.h"

using namespace nimbal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class LaunchBinary : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(fs::path(NIMBAL_FIXTURES_DIR) / "launch", root_.path(),
                 fs::copy_options::recursive);
        env_.emplace_back("NIMBAL_ROOT", root_.path().string());
        env_.emplace_back("NIMBAL_NODE", test::nodePath());
        env_.emplace_back("NIMBAL_TIMING", "1");
        // Our own program keeps fatal criticals.
        if (auto debug = test::ourGDebug()) env_.emplace_back("G_DEBUG", *debug);
        env_.emplace_back("FIXTURE_LOG", hostLog_.string());
        // The executable is not built with the leak checker's suppressions in mind.
        env_.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    }

    std::unique_ptr<test::Child> launch(const fs::path& out) {
        return std::make_unique<test::Child>(
            std::vector<std::string>{std::string(NIMBAL_BUNDLE_DIR) + "/nimbal"}, out);
    }

    // Host processes started from the fixture root.
    int hostCount() const {
        int n = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            auto cmd = test::readFile(entry.path() / "cmdline");
            if (cmd.find(root_.path().string() + "/host.js") != std::string::npos) ++n;
        }
        return n;
    }

    test::GuiSession gui_;
    test::TempHome home_;
    test::TempDir root_;
    fs::path hostLog_ = home_.home() / "host.log";
    fs::path out_ = home_.home() / "shell.out";
    std::list<test::ScopedEnv> env_;
};

// Whether the process `pid` ignores `sig`, by its SigIgn mask.
bool ignores(pid_t pid, int sig) {
    std::smatch m;
    const std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
    if (!std::regex_search(status, m, std::regex("SigIgn:\\s*([0-9a-f]+)"))) return false;
    return (std::stoull(m[1], nullptr, 16) >> (sig - 1)) & 1;
}

TEST_F(LaunchBinary, WritesTheTimingMarksInOrderAndStopsTheHostOnSigterm) {
    auto shell = launch(out_);
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::readFile(out_).find("navigation-finished") != std::string::npos; }, 60s))
        << test::readFile(out_);
    const std::string out = test::readFile(out_);
    std::vector<std::string> marks;
    std::regex mark("\\[timing\\] ([a-z-]+) \\+[0-9]+ ms");
    for (std::sregex_iterator it(out.begin(), out.end(), mark), end; it != end; ++it)
        marks.push_back((*it)[1]);
    // The host starts with the launch, so its ready mark may come before or after the window's.
    auto at = [&](const std::string& name) {
        return std::find(marks.begin(), marks.end(), name) - marks.begin();
    };
    EXPECT_EQ(marks.size(), 6u) << out;
    EXPECT_EQ(at("process-start"), 0) << out;
    EXPECT_EQ(at("launched"), 1) << out;
    // The web view is made once the window is on screen.
    EXPECT_LT(at("window-shown"), at("web-view-made")) << out;
    EXPECT_LT(at("web-view-made"), at("navigation-finished")) << out;
    EXPECT_LT(at("backend-ready"), at("navigation-finished")) << out;
    EXPECT_EQ(at("navigation-finished"), 5) << out;
    EXPECT_NE(out.find("[timing] process-start +0 ms"), std::string::npos);
    EXPECT_TRUE(
        std::regex_search(test::readFile(hostLog_), std::regex("page /\\?session=[0-9a-f]+")));
    // A peer gone from a pipe or socket must not end the shell.
    EXPECT_TRUE(ignores(shell->pid(), SIGPIPE));

    kill(shell->pid(), SIGTERM);
    auto status = shell->wait(15s);
    ASSERT_TRUE(status) << "the shell did not quit";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_NE(test::readFile(hostLog_).find("stdin-closed"), std::string::npos)
        << "the host must be asked to quit before the shell ends";
    EXPECT_EQ(hostCount(), 0);
}

// The value of `name` in the environment of the web engine's page process that `parent`
// started, or nothing when it has no such variable or there is no such process.
std::optional<std::string> webProcessVariable(pid_t parent, const std::string& name) {
    for (pid_t pid : test::childrenOf(parent)) {
        const fs::path proc = "/proc/" + std::to_string(pid);
        if (test::readFile(proc / "cmdline").find("WebKitWebProcess") == std::string::npos)
            continue;
        std::istringstream environ(test::readFile(proc / "environ"));
        const std::string prefix = name + "=";
        for (std::string variable; std::getline(environ, variable, '\0');)
            if (variable.rfind(prefix, 0) == 0) return variable.substr(prefix.size());
        return std::nullopt;
    }
    return std::nullopt;
}

// Without a GPU the engine's page process paints on the CPU, without compositing; a value the
// user set reaches it unchanged.
TEST_F(LaunchBinary, ThePageProcessPaintsOnTheCpuWithoutAGpuAndTheUsersChoiceStands) {
    const std::string cpu = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    const std::string compositing = "WEBKIT_DISABLE_COMPOSITING_MODE";
    const std::optional<std::string> machine =
        EnginePainting::hasRenderNode() ? std::nullopt : std::optional<std::string>("1");
    struct Case {
        std::optional<std::string> users;
        std::optional<std::string> expectedCpu, expectedCompositing;
    } cases[] = {{std::nullopt, machine, machine}, {"0", "0", machine}};
    for (const auto& c : cases) {
        test::ScopedEnv users(cpu, c.users);
        const fs::path out = home_.home() / ("paint-" + c.users.value_or("none") + ".out");
        auto shell = launch(out);
        ASSERT_TRUE(test::waitUntil(
            [&] { return test::readFile(out).find("navigation-finished") != std::string::npos; },
            60s))
            << test::readFile(out);
        EXPECT_EQ(webProcessVariable(shell->pid(), "NIMBAL_ROOT"), root_.path().string())
            << "the page process is found";
        EXPECT_EQ(webProcessVariable(shell->pid(), cpu), c.expectedCpu)
            << c.users.value_or("unset");
        EXPECT_EQ(webProcessVariable(shell->pid(), compositing), c.expectedCompositing)
            << c.users.value_or("unset");
        kill(shell->pid(), SIGTERM);
        ASSERT_TRUE(shell->wait(15s)) << "the shell did not quit";
    }
}

// --help and --version answer and exit without a display; anything else is refused with the
// same usage on standard error and status 2, and no launch begins.
TEST_F(LaunchBinary, AnswersHelpAndVersionAndRefusesOtherArgumentsBeforeAnythingStarts) {
    const auto info = nlohmann::json::parse(
        test::readFile(fs::path(NIMBAL_BUNDLE_DIR) / "Info.json"), nullptr, false);
    ASSERT_TRUE(info.is_object());
    const std::string version = info.value("CFBundleShortVersionString", std::string());
    const std::string build = info.value("CFBundleVersion", std::string());
    ASSERT_FALSE(version.empty());
    // No display: a process that went on to start GTK could not answer.
    test::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    test::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
    struct Run {
        std::optional<int> status;
        std::string out, err;
    };
    const auto run = [&](const std::vector<std::string>& arguments) {
        const fs::path out = home_.home() / "args.out", err = home_.home() / "args.err";
        std::vector<std::string> argv = {"/bin/sh", "-c", R"(exec "$0" "$@" >"$OUT" 2>"$ERR")",
                                         std::string(NIMBAL_BUNDLE_DIR) + "/nimbal"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        test::ScopedEnv outFile("OUT", out.string()), errFile("ERR", err.string());
        test::Child shell(argv);
        Run r;
        if (auto status = shell.wait(20s); status && WIFEXITED(*status))
            r.status = WEXITSTATUS(*status);
        r.out = test::readFile(out);
        r.err = test::readFile(err);
        return r;
    };

    const Run help = run({"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: nimbal", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const Run shown = run({"--version"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "Nimbal " + version +
                             (build.empty() || build == version ? "" : " (" + build + ")") + "\n");
    EXPECT_EQ(shown.err, "");

    struct Case {
        std::vector<std::string> arguments;
        std::string refused;
    } cases[] = {
        {{"--verbose"}, "--verbose"},
        {{"notes.txt"}, "notes.txt"},
        {{"-h"}, "-h"},
        {{"--version", "--help"}, "--help"},
    };
    for (const auto& c : cases) {
        const Run r = run(c.arguments);
        EXPECT_EQ(r.status, 2) << c.refused << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.refused;
        EXPECT_EQ(r.err, "nimbal: unknown argument '" + c.refused + "'\n" + help.out) << c.refused;
    }
    EXPECT_EQ(hostCount(), 0) << "no launch began";
}

TEST_F(LaunchBinary, ASecondLaunchActivatesTheFirstAndStartsNoHost) {
    auto first = launch(out_);
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::readFile(out_).find("navigation-finished") != std::string::npos; }, 60s))
        << test::readFile(out_);
    ASSERT_EQ(hostCount(), 1);

    auto second = launch(home_.home() / "second.out");
    auto status = second->wait(20s);
    ASSERT_TRUE(status) << "the second launch must hand over and exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(test::readFile(home_.home() / "second.out").find("[timing] launched"),
              std::string::npos)
        << "the second process must not run a launch of its own";
    EXPECT_EQ(hostCount(), 1);
    EXPECT_TRUE(first->running());

    kill(first->pid(), SIGTERM);
    EXPECT_TRUE(first->wait(15s));
    EXPECT_EQ(hostCount(), 0);
}

// The dynamic loader's own trace of what each process maps: the web engine's libraries come
// only after the window is on screen, and a second launch, which hands over, never maps them.
TEST_F(LaunchBinary, TheWindowIsShownBeforeTheWebEngineLoadsAndASecondLaunchNeverLoadsIt) {
    test::ScopedEnv trace("LD_DEBUG", "files");
    auto first = launch(out_);
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::readFile(out_).find("navigation-finished") != std::string::npos; }, 60s))
        << test::readFile(out_).substr(0, 4000);
    const std::string log = test::readFile(out_);
    const auto shown = log.find("[timing] window-shown");
    const auto engine = log.find("file=libwebkit2gtk-4.1.so");
    const auto library = log.find("/nimbal-web-engine.so [0];  dynamically loaded by");
    ASSERT_NE(shown, std::string::npos);
    ASSERT_NE(engine, std::string::npos) << "the page needs the engine";
    ASSERT_NE(library, std::string::npos);
    EXPECT_LT(shown, library) << "the window is shown before the engine's library is loaded";
    EXPECT_LT(library, engine) << "WebKit comes with the engine's library, not before main";

    auto second = launch(home_.home() / "second.out");
    auto status = second->wait(20s);
    ASSERT_TRUE(status) << "the second launch must hand over and exit";
    const std::string secondLog = test::readFile(home_.home() / "second.out");
    EXPECT_NE(secondLog.find("file=libgtk-3.so.0"), std::string::npos) << "the trace is on";
    EXPECT_EQ(secondLog.find("webkit2gtk"), std::string::npos)
        << "a launch that hands over loads no web engine";

    kill(first->pid(), SIGTERM);
    EXPECT_TRUE(first->wait(15s));
}

// A bundle that lost its web engine's library: the shell says so and keeps the window up with
// the fatal sheet (no crash, no web view), and its end leaves no host behind.
TEST_F(LaunchBinary, WithoutItsWebEngineTheShellSaysSoAndLeavesNothingRunning) {
    test::TempDir bundle;
    for (const char* name : {"nimbal", "Info.json"})
        fs::copy_file(fs::path(NIMBAL_BUNDLE_DIR) / name, bundle.path() / name);
    test::ScopedEnv log("NIMBAL_LOG_STDERR", "1");
    test::Child shell({(bundle.path() / "nimbal").string()}, out_);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return test::readFile(out_).find("[shell] could not load the web engine: ") !=
                   std::string::npos;
        },
        60s))
        << test::readFile(out_);
    EXPECT_NE(test::readFile(out_).find("nimbal-web-engine.so"), std::string::npos)
        << "the log names what is missing";
    // The host the launch started is still there until the sheet's Quit or a signal ends it.
    ASSERT_TRUE(test::waitUntil([&] { return hostCount() == 1; }, 30s));
    EXPECT_TRUE(shell.running());
    EXPECT_EQ(test::readFile(out_).find("web-view-made"), std::string::npos);

    kill(shell.pid(), SIGTERM);
    auto status = shell.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_TRUE(test::waitUntil([&] { return hostCount() == 0; }, 10s));
}

// With a window manager: the window a second launch asks for comes to the front even when
// it is behind another application's window, and what the window saved in its last moments
// (its frame, written as the process ends) is on disk once the process is gone.
TEST_F(LaunchBinary, ASecondLaunchRaisesTheWindowAndTheLastFrameReachesTheDisk) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    test::WindowManager wm(home_.home() / "wm.log");
    auto first = launch(out_);
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return test::readFile(out_).find("navigation-finished") != std::string::npos; }, 60s))
        << test::readFile(out_);
    Window shell = 0;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            auto ws = wm.windowsOf(first->pid());
            if (ws.size() == 1) shell = ws[0];
            return shell && wm.active() == shell;
        },
        20s));

    // Another application's window over it, and active.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 1700, 1100);
    gtk_widget_show(other);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return gtk_widget_get_realized(other); }));
    const Window theirs = GDK_WINDOW_XID(gtk_widget_get_window(other));
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return wm.active() == theirs && wm.isTopmost(theirs); }, 20s));

    auto second = launch(home_.home() / "second.out");
    std::optional<int> status;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return (status = second->wait(std::chrono::milliseconds(1))).has_value(); }, 30s));
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return wm.active() == shell && wm.isTopmost(shell); }, 20s))
        << "the second launch brings the window to the front";

    // Moved, and at once asked to quit: the frame is written on the way out.
    ASSERT_EQ(::system(("xdotool windowmove " + std::to_string(shell) + " 123 77").c_str()), 0);
    kill(first->pid(), SIGTERM);
    ASSERT_TRUE(first->wait(20s)) << "the shell did not quit";
    const auto text = test::readFile(home_.config() / "app.nimbal.Studio/defaults.json");
    const auto defaults = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(defaults.is_object()) << text;
    const auto frame = defaults.value("NSWindow Frame NimbalMainWindow", std::string());
    int x = -1, y = -1;
    ASSERT_EQ(std::sscanf(frame.c_str(), "%d %d", &x, &y), 2) << text;
    EXPECT_NEAR(x, 123, 60) << frame;
    EXPECT_NEAR(y, 77, 60) << frame;
    gtk_widget_destroy(other);
}

// The shell's top-level windows on the display, as the test's own X client sees them.
class ShellWindows {
public:
    ShellWindows() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("no X display");
    }
    ~ShellWindows() { XCloseDisplay(display_); }
    ShellWindows(const ShellWindows&) = delete;
    ShellWindows& operator=(const ShellWindows&) = delete;

    // The windows of `pid` that are on screen (by _NET_WM_PID).
    std::vector<Window> visibleOf(pid_t pid) {
        std::vector<Window> out;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        XSync(display_, False);
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
            return out;
        const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_, children[i], &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            Atom type = 0;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type,
                                   &format, &n, &after, &data) == Success &&
                data && n == 1 && pid_t(*reinterpret_cast<const long*>(data)) == pid)
                out.push_back(children[i]);
            if (data) XFree(data);
        }
        if (children) XFree(children);
        return out;
    }

    // What a window manager's close button sends.
    void close(Window w) {
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &event);
        XSync(display_, False);
    }

private:
    Display* display_;
};

// A desktop on which the closed window may leave the shell running: its notification server,
// notifications going there (the backend a desktop without GNOME's or a portal's would pick),
// and the bundle's executable in PATH, where the desktop entry finds it.
class LaunchBinaryInBackground : public LaunchBinary {
protected:
    void SetUp() override {
        LaunchBinary::SetUp();
        env_.emplace_back("GNOTIFICATION_BACKEND", "freedesktop");
        env_.emplace_back("PATH", std::string(NIMBAL_BUNDLE_DIR) + ":" + getenv("PATH"));
    }

    // The shell with its page loaded, while the main loop turns for the test's own services.
    std::unique_ptr<test::Child> launchLoaded() {
        auto shell = launch(out_);
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] { return test::readFile(out_).find("navigation-finished") != std::string::npos; },
            60s))
            << test::readFile(out_);
        return shell;
    }

    // Closes the shell's one window and waits until it is off the screen.
    void closeTheWindow(test::Child& shell) {
        std::vector<Window> shown;
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] { return (shown = windows_.visibleOf(shell.pid())).size() == 1; }, 20s));
        windows_.close(shown[0]);
        ASSERT_TRUE(
            test::runMainLoopUntil([&] { return windows_.visibleOf(shell.pid()).empty(); }, 20s));
    }

    // Waits for the shell to end, turning the main loop; its wait status.
    std::optional<int> ended(test::Child& shell) {
        std::optional<int> status;
        test::runMainLoopUntil(
            [&] { return (status = shell.wait(std::chrono::milliseconds(1))).has_value(); }, 20s);
        return status;
    }

    // Processes running the Quit action's command: the executable with "--quit" alone.
    int quitCommands() const {
        int n = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string cmd = test::readFile(entry.path() / "cmdline");
            const auto end = cmd.find('\0');
            if (end != std::string::npos && cmd.substr(end) == std::string("\0--quit\0", 8) &&
                std::string_view(cmd).substr(0, end).ends_with("nimbal"))
                ++n;
        }
        return n;
    }

    // The shell has quit as a quit does: its host asked to stop, nothing of it left.
    void quitCleanly(test::Child& shell) {
        auto status = ended(shell);
        ASSERT_TRUE(status) << "the shell did not quit";
        EXPECT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_NE(test::readFile(hostLog_).find("stdin-closed"), std::string::npos)
            << "the host is asked to quit";
        EXPECT_TRUE(test::waitUntil([&] { return hostCount() == 0; }, 10s));
    }

    test::NotificationServer server_;
    ShellWindows windows_;
};

TEST_F(LaunchBinaryInBackground, WithNoStatusItemHostAClosedWindowSaysItRunsOnceAndTheEntryQuits) {
    auto shell = launchLoaded();
    ASSERT_EQ(hostCount(), 1);
    closeTheWindow(*shell);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return server_.notices().size() == 1; }, 20s))
        << test::readFile(out_);
    const auto notice = server_.notices()[0];
    EXPECT_EQ(notice.title, "Nimbal is still running");
    EXPECT_NE(notice.body.find("keeps running in the background"), std::string::npos)
        << notice.body;
    EXPECT_EQ(notice.actions, (std::vector<std::string>{"default", "", "app.show-window", "Open",
                                                        "app.quit", "Quit"}));
    EXPECT_EQ(notice.hints.at("desktop-entry"), "app.nimbal.Studio");
    EXPECT_TRUE(shell->running());
    EXPECT_EQ(hostCount(), 1) << "closing the window stops nothing";

    // Open brings the window back; closing it again in the same run says nothing more.
    server_.invoke(notice.id, "app.show-window");
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return windows_.visibleOf(shell->pid()).size() == 1; }, 20s));
    closeTheWindow(*shell);
    test::runMainLoopFor(1500ms);
    EXPECT_EQ(server_.notices().size(), 1u);

    // The desktop entry's Quit action, run the way a desktop runs it, ends the running shell.
    auto entry = GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new_from_filename(
        (std::string(NIMBAL_BINARY_DIR) + "/share/app.nimbal.Studio.desktop").c_str()));
    ASSERT_TRUE(entry);
    ASSERT_TRUE(g_desktop_app_info_has_key(entry.get(), "Actions"));
    g_desktop_app_info_launch_action(entry.get(), "Quit", nullptr);
    quitCleanly(*shell);
    EXPECT_TRUE(test::waitUntil([&] { return quitCommands() == 0; }, 10s))
        << "the Quit action's own process ends";

    // With nothing running it has nothing to quit, and starts nothing.
    test::Child again({"nimbal", "--quit"}, home_.home() / "again.out");
    auto status = again.wait(20s);
    ASSERT_TRUE(status) << test::readFile(home_.home() / "again.out");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(test::readFile(home_.home() / "again.out").find("[timing] launched"),
              std::string::npos);
    EXPECT_EQ(hostCount(), 0);
}

TEST_F(LaunchBinaryInBackground, TheNoticesQuitButtonStopsTheHostAndTheShell) {
    auto shell = launchLoaded();
    closeTheWindow(*shell);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return server_.notices().size() == 1; }, 20s));
    server_.invoke(server_.notices()[0].id, "app.quit");
    quitCleanly(*shell);
}

// Whether a panel can show the status item is asked when the window closes: while one can,
// nothing is posted; once it has gone, the next close says the shell still runs.
TEST_F(LaunchBinaryInBackground, AClosedWindowSaysItRunsOnlyWhileNoPanelShowsTheStatusItem) {
    auto watcher = std::make_unique<test::FakeStatusWatcher>();
    auto shell = launchLoaded();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return watcher->items().size() == 1; }, 20s))
        << "the status item is on the panel";
    closeTheWindow(*shell);
    test::runMainLoopFor(1500ms);
    EXPECT_TRUE(server_.notices().empty());
    EXPECT_TRUE(shell->running());

    // The panel goes; a second launch brings the window back, and it is closed again.
    watcher.reset();
    auto second = launch(home_.home() / "second.out");
    ASSERT_TRUE(ended(*second)) << "the second launch hands over and exits";
    closeTheWindow(*shell);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return server_.notices().size() == 1; }, 20s));
    EXPECT_EQ(server_.notices()[0].title, "Nimbal is still running");
    kill(shell->pid(), SIGTERM);
    quitCleanly(*shell);
}

}  // namespace

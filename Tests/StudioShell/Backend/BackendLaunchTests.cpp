// How the host is launched: the plan resolved off the main thread, the child's descriptors
// and process group, and the group killed with the host.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/BackendEnvironment.h"
#include "StudioShell/Harness/BackendHarness.h"
#include "Support/TestSupport.h"

using namespace nimbal;
using namespace std::chrono_literals;
using test::hostOptions;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A login shell that takes `seconds` to answer with the real node after a greeting.
fs::path slowLoginShell(const test::TempDir& dir, double seconds) {
    const fs::path shell = dir.path() / "slow-shell";
    // The stream is a temporary, closed at the end of this statement. The script is thus fully
    // written before it is run; Linux refuses to execute a file still open for writing. Unlike a
    // real shell, it gives its answer whatever its arguments are.
    std::ofstream(shell) << "#!/bin/sh\nsleep " << seconds << "\necho 'Welcome back'\necho '"
                         << test::nodePath() << "'\n";
    fs::permissions(shell, fs::perms::owner_all);
    return shell;
}

// A plan that finds node only through `shell`, like a version-manager install does.
Backend::Options optionsThroughLoginShell(const fs::path& shell, const fs::path& emptyBundle,
                                          std::shared_ptr<std::thread::id> resolvedOn) {
    Backend::Options options = hostOptions({"quitOnStdin"});
    // The plan runs later and on another thread, so it captures its paths by value and shares
    // ownership of `resolvedOn`. The test reads that id only after the start result has arrived.
    options.plan = [shell, emptyBundle,
                    resolvedOn]() -> Expected<Backend::LaunchPlan, BackendError> {
        *resolvedOn = std::this_thread::get_id();
        BackendEnvironment::NodeSearch search;
        // With no fixed paths, no NIMBAL_NODE and a bundle without node, the login shell is the
        // only place left to find one.
        search.fixedPaths = {};
        search.loginShell = shell.string();
        auto env = processEnvironment();
        env.erase("NIMBAL_NODE");
        auto node = BackendEnvironment::findNode(env, Bundle(emptyBundle), search);
        if (!node) return unexpected(BackendError::noNode());
        // Takes the usual test host's plan and swaps in the executable the search found, so the
        // host that starts is run by the shell's answer.
        auto plan = hostOptions({"quitOnStdin"}).plan();
        plan.value().executable = node->string();
        return plan;
    };
    return options;
}

// Counts main-loop ticks and the longest gap between two.
struct Ticker {
    int ticks = 0;
    Clock::duration longestGap{};
    // Counting from construction means that a stall before the first tick is measured too.
    Clock::time_point last = Clock::now();
    guint source = 0;

    Ticker() {
        // The callback runs on the main loop every 20 ms, in the same thread as the test, so the
        // fields need no lock. It holds a bare pointer to this object, which is why the destructor
        // removes the source and copying is disabled.
        source = g_timeout_add(
            20,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<Ticker*>(data);
                auto now = Clock::now();
                // A gap is recorded only when the next tick arrives, so the loop must run again
                // after a stall for it to show.
                t->longestGap = std::max(t->longestGap, now - t->last);
                t->last = now;
                ++t->ticks;
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    ~Ticker() { g_source_remove(source); }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
};

std::optional<std::string> lineStartingWith(const std::vector<std::string>& lines,
                                            const std::string& prefix) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return l;
    return std::nullopt;
}

}  // namespace

TEST(BackendLaunch, TheLoginShellProbeDoesNotHoldUpTheMainLoop) {
    test::TempDir dir, bundle;
    auto resolvedOn = std::make_shared<std::thread::id>();
    auto backend = std::make_shared<Backend>(
        optionsThroughLoginShell(slowLoginShell(dir, 1.5), bundle.path(), resolvedOn));
    // Created before start(), so that time spent blocking inside start() would count as a gap as
    // well.
    Ticker ticker;
    const auto began = Clock::now();
    std::optional<Backend::StartResult> result;
    backend->start([&](Backend::StartResult r) { result = std::move(r); });
    EXPECT_LT(Clock::now() - began, 500ms) << "start returns while the shell is still asked";
    EXPECT_TRUE(backend->isRunning()) << "a launch under way counts as running";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return result.has_value(); }, 20s));
    ASSERT_TRUE(result->hasValue()) << result->error().description();
    // Slightly under the shell's 1.5 s, to allow for timer slack. A quicker start would mean that
    // node was found without asking the shell.
    EXPECT_GE(Clock::now() - began, 1400ms) << "the shell was asked";
    EXPECT_NE(*resolvedOn, std::this_thread::get_id());
    // The shell sleeps 1.5 s; a main loop held up by it would show a gap that long.
    EXPECT_LT(ticker.longestGap, 1s);
    // In 1.5 s a 20 ms timer could tick about 75 times. Twenty shows a live loop and leaves room
    // for a busy machine.
    EXPECT_GE(ticker.ticks, 20);
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(BackendLaunch, StopWhileThePlanIsResolvedLaunchesNothing) {
    test::TempDir dir, bundle;
    auto resolvedOn = std::make_shared<std::thread::id>();
    auto backend = std::make_shared<Backend>(
        optionsThroughLoginShell(slowLoginShell(dir, 0.8), bundle.path(), resolvedOn));
    std::optional<Backend::StartResult> result;
    backend->start([&](Backend::StartResult r) { result = std::move(r); });
    bool stopped = false;
    // Called before the main loop has run, while the shell still sleeps. The stop callback must
    // not fire from inside stop(), and the start callback must still be given a result.
    backend->stop([&] { stopped = true; });
    EXPECT_FALSE(stopped);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return stopped && result.has_value(); }, 20s));
    ASSERT_FALSE(result->hasValue());
    // No backend error means the cause is a LaunchFailure. This is asserted first because std::get
    // throws if the variant holds anything else.
    ASSERT_EQ(result->error().backendError(), nullptr);
    EXPECT_EQ(std::get<StartError::LaunchFailure>(result->error().cause).code, ECANCELED);
    EXPECT_FALSE(backend->isRunning());
    EXPECT_EQ(test::hostPid(), std::nullopt);
}

TEST(BackendLaunch, TheHostGetsOnlyItsStreamsAndAProcessGroupOfItsOwn) {
    // Descriptors this process holds without close-on-exec: a file and a pipe.
    test::InheritableDescriptors leaked;

    auto backend = std::make_shared<Backend>(hostOptions({"fds"}));
    // In this mode the start is expected to fail. The host's report is read from the stderr lines
    // the backend has kept.
    auto result = test::startAndWait(*backend);
    ASSERT_FALSE(result.hasValue());
    auto report = lineStartingWith(backend->stderrLines(), "pid=");
    ASSERT_TRUE(report.has_value());
    // The match refers to the characters of `report`, which must stay alive and unchanged while
    // `m` is in use.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*report, m, std::regex("^pid=(\\d+) pgrp=(\\d+) fds (.*)$")))
        << *report;
    EXPECT_EQ(m[1], m[2]) << "the host leads a process group of its own";
    EXPECT_NE(m[2].str(), std::to_string(::getpgrp()));
    const std::string fds = m[3];
    EXPECT_NE(fds.find("0=pipe:"), std::string::npos) << fds;
    EXPECT_NE(fds.find("2=pipe:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(test::InheritableDescriptors::kFileName), std::string::npos) << fds;
    EXPECT_EQ(fds.find(leaked.pipeLink()), std::string::npos) << fds;
}

TEST(BackendLaunch, TheKillStepEndsTheHostsProcessGroup) {
    // Orphans come to us, so the grandchild's end can be seen here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto options = hostOptions({"grandchild"});
    // The first two stop steps take 0.3 s each, so the kill step is reached after about 0.6 s,
    // well within the 10 s the test waits.
    options.stopGrace = 0.3;
    options.termGrace = 0.3;
    options.killGrace = 2;
    auto backend = std::make_shared<Backend>(options);
    ASSERT_TRUE(test::startAndWait(*backend).hasValue());
    auto host = test::hostPid();
    ASSERT_TRUE(host.has_value());
    std::optional<std::string> line;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            // Assigns and tests in one go: the grandchild's line may arrive after the host is
            // ready, so the lookup is repeated until it is there.
            return (line = lineStartingWith(backend->stderrLines(), "grandchild ")).has_value();
        },
        5s));
    // "grandchild " is 11 characters long, so the number after it is the process id.
    const pid_t grandchild = std::stoi(line->substr(11));
    // Signal 0 delivers nothing and only checks that the process exists.
    ASSERT_EQ(::kill(grandchild, 0), 0) << "the grandchild runs";

    // The host ignores both stdin's end and SIGTERM: only SIGKILL to the group ends them.
    ASSERT_TRUE(test::stopAndWait(*backend, 10s));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::reaped(*host); }, 5s));
    int status = 0;
    pid_t got = 0;
    const auto deadline = Clock::now() + 5s;
    // Until the host is gone the grandchild is not ours to wait for (ECHILD).
    while (Clock::now() < deadline && (got = ::waitpid(grandchild, &status, WNOHANG)) != grandchild)
        std::this_thread::sleep_for(10ms);
    // Comes before the ASSERT, which leaves the test on failure, so a surviving grandchild is not
    // left running.
    if (got != grandchild) ::kill(grandchild, SIGKILL);
    ASSERT_EQ(got, grandchild) << "the grandchild outlived the host";
    // Death by SIGKILL shows that the kill step reached the whole group, and that the grandchild
    // neither exited by itself nor fell to SIGTERM.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

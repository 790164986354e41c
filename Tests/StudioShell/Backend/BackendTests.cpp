#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Harness/BackendHarness.h"
#include "Support/TestSupport.h"

using namespace nimbal;
using namespace std::chrono_literals;
using test::hostOptions;
using Clock = std::chrono::steady_clock;

namespace {

std::string lines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += (i > from ? "\n" : "") + ("line " + std::to_string(i));
    return text;
}

const BackendError& backendErrorOf(const Backend::StartResult& result) {
    static const BackendError none = BackendError::noAppRoot();
    if (result.hasValue() || !result.error().backendError()) {
        ADD_FAILURE() << "expected a BackendError";
        return none;
    }
    return *result.error().backendError();
}

}  // namespace

TEST(Backend, ReadyLineSplitAcrossWritesIsParsedAtItsLineFeed) {
    auto backend = std::make_shared<Backend>(hostOptions({"split"}));
    auto result = test::startAndWait(*backend);
    ASSERT_TRUE(result.hasValue()) << result.error().description();
    EXPECT_EQ(result->port, 4242);
    EXPECT_TRUE(result->api.listening);
    EXPECT_EQ(result->dataDir, "/tmp/host-data");
    EXPECT_EQ(result->session, "s-1");
    EXPECT_EQ(backend->port(), 4242);
    EXPECT_EQ(backend->dataDir(), "/tmp/host-data");
    EXPECT_EQ(backend->session(), "s-1");
    EXPECT_TRUE(backend->isRunning());
    EXPECT_TRUE(test::stopAndWait(*backend));
    EXPECT_FALSE(backend->isRunning());
}

TEST(Backend, EmptyObjectHandshakeIsLoggedAndTimesOut) {
    test::LogCapture log;
    // Long enough for node to boot and print its line on a loaded machine.
    auto options = hostOptions({"line", "NIMBAL_READY {}"});
    options.readyTimeout = 2.5;
    auto backend = std::make_shared<Backend>(options);
    auto began = Clock::now();
    std::optional<Backend::StartResult> result;
    backend->start([&](Backend::StartResult r) { result = std::move(r); });
    auto pid = test::hostPid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return result.has_value(); }, 15s));
    EXPECT_GE(Clock::now() - began, 2400ms);
    EXPECT_EQ(backendErrorOf(*result), BackendError::timeout(""));
    EXPECT_TRUE(log.has("[backend] unreadable handshake: NIMBAL_READY {}"));
    // The time-out asks the host to quit (stdin closed, SIGTERM); it goes and is reaped.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !backend->isRunning(); }, 10s));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::reaped(*pid); }, 10s));
    EXPECT_EQ(backend->port(), std::nullopt);
}

TEST(Backend, GeneratingLinesCountOnlyAfterReadyAndOnlyExactTrue) {
    test::LogCapture log;
    auto backend = std::make_shared<Backend>(hostOptions({"generating"}));
    std::vector<bool> seen;
    backend->onGenerating = [&](bool g) { seen.push_back(g); };
    ASSERT_TRUE(test::startAndWait(*backend).hasValue());
    // The line after the reports has been read, so every report has been handed on.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return log.has("[backend] reports done"); }, 10s));
    test::drain(*backend);
    // "true", "TRUE", "true " and "false": only the exact text means generating.
    EXPECT_EQ(seen, (std::vector<bool>{true, false, false, false}));
    EXPECT_TRUE(log.has("[backend] NIMBAL_GENERATING true")) << "the early line is only logged";
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(Backend, ExitBeforeReadyCarriesTheLastTwelveOfFortyStderrLines) {
    test::LogCapture log;
    auto backend = std::make_shared<Backend>(hostOptions({"stderr50"}));
    auto result = test::startAndWait(*backend);
    EXPECT_EQ(backendErrorOf(result), BackendError::exited(7, lines(39, 50)));
    auto kept = backend->stderrLines();
    ASSERT_EQ(kept.size(), 40u);
    EXPECT_EQ(kept.front(), "line 11");
    EXPECT_EQ(kept.back(), "line 50");
    std::vector<std::string> logged;
    for (const auto& l : log.lines())
        if (l.rfind("[backend] line ", 0) == 0) logged.push_back(l.substr(10));
    ASSERT_EQ(logged.size(), 50u);
    EXPECT_EQ(logged.front(), "line 1");
    EXPECT_EQ(logged.back(), "line 50");
    EXPECT_FALSE(backend->isRunning());
}

TEST(Backend, CrashAfterReadyIsReportedAndClearsPortAndSessionButNotDataDir) {
    auto backend = std::make_shared<Backend>(hostOptions({"crash"}));
    std::vector<std::pair<std::int32_t, std::string>> exits;
    backend->onUnexpectedExit = [&](std::int32_t status, std::string tail) {
        exits.emplace_back(status, std::move(tail));
    };
    ASSERT_TRUE(test::startAndWait(*backend).hasValue());
    auto pid = test::hostPid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(backend->port(), 5151);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !exits.empty(); }, 10s));
    test::drain(*backend);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0], std::make_pair(std::int32_t{1}, std::string("boom")));
    EXPECT_EQ(backend->port(), std::nullopt);
    EXPECT_EQ(backend->session(), std::nullopt);
    EXPECT_EQ(backend->dataDir(), "/tmp/kept");
    EXPECT_FALSE(backend->isRunning());
    EXPECT_TRUE(test::reaped(*pid));
    // Stopping a host that is already gone still completes, later, on the main loop.
    bool stopped = false;
    backend->stop([&] { stopped = true; });
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return stopped; }, 10s));
}

TEST(Backend, ASecondStartWhileAHostRunsIsRefusedAndLeavesItAlone) {
    auto backend = std::make_shared<Backend>(hostOptions({"quitOnStdin"}));
    ASSERT_TRUE(test::startAndWait(*backend).hasValue());
    auto pid = test::hostPid();
    ASSERT_TRUE(pid.has_value());
    std::optional<Backend::StartResult> second;
    backend->start([&](Backend::StartResult r) { second = std::move(r); });
    ASSERT_TRUE(second.has_value()) << "refused at once, before any work";
    ASSERT_FALSE(second->hasValue());
    EXPECT_EQ(second->error().backendError(), nullptr);
    EXPECT_EQ(second->error().description(),
              "The backend could not be launched: the backend host: Device or resource busy");
    int hosts = 0;
    for (pid_t child : test::childrenOf(::getpid()))
        if (test::readFile("/proc/" + std::to_string(child) + "/cmdline").find("host.js") !=
            std::string::npos)
            ++hosts;
    EXPECT_EQ(hosts, 1) << "no second host";
    EXPECT_TRUE(backend->isRunning());
    EXPECT_EQ(backend->port(), 6161);
    ASSERT_TRUE(test::stopAndWait(*backend));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::reaped(*pid); }, 10s));
}

TEST(Backend, ExitDuringStopIsNotACrashAndCompletesWithoutEscalation) {
    auto options = hostOptions({"quitOnStdin"});
    options.stopGrace = 5;
    auto backend = std::make_shared<Backend>(options);
    int unexpected = 0;
    backend->onUnexpectedExit = [&](std::int32_t, std::string) { ++unexpected; };
    ASSERT_TRUE(test::startAndWait(*backend).hasValue());
    auto pid = test::hostPid();
    ASSERT_TRUE(pid.has_value());
    auto began = Clock::now();
    ASSERT_TRUE(test::stopAndWait(*backend));
    EXPECT_LT(Clock::now() - began, 4s) << "the completion waits for the exit, not the grace";
    test::drain(*backend);
    EXPECT_EQ(unexpected, 0);
    EXPECT_TRUE(test::reaped(*pid));
}

TEST(Backend, StopWhileStartingDeliversExitedToTheStart) {
    auto backend = std::make_shared<Backend>(hostOptions({"never"}));
    std::optional<Backend::StartResult> result;
    backend->start([&](Backend::StartResult r) { result = std::move(r); });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return backend->stderrLines().size() == 1; }, 15s));
    bool stopped = false;
    backend->stop([&] { stopped = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return stopped && result; }, 15s));
    EXPECT_EQ(backendErrorOf(*result), BackendError::exited(3, "starting\nbye"));
}

TEST(Backend, HostThatIgnoresSigtermIsKilledAndTheStopStillCompletes) {
    auto options = hostOptions({"stubborn"});
    options.stopGrace = 0.4;
    options.termGrace = 0.3;
    options.killGrace = 0.3;
    auto backend = std::make_shared<Backend>(options);
    int unexpected = 0;
    backend->onUnexpectedExit = [&](std::int32_t, std::string) { ++unexpected; };
    ASSERT_TRUE(test::startAndWait(*backend).hasValue());
    auto pid = test::hostPid();
    ASSERT_TRUE(pid.has_value());
    auto began = Clock::now();
    ASSERT_TRUE(test::stopAndWait(*backend, 10s));
    auto took = Clock::now() - began;
    EXPECT_GE(took, 650ms) << "SIGKILL comes only after both graces";
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::reaped(*pid); }, 10s));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return backend->stderrLines().size() == 1; }, 10s));
    EXPECT_EQ(backend->stderrLines(), std::vector<std::string>{"ignoring SIGTERM"});
    test::drain(*backend);
    EXPECT_EQ(unexpected, 0);
}

TEST(Backend, InvalidUtf8IsDroppedOnBothStreams) {
    test::LogCapture log;
    auto backend = std::make_shared<Backend>(hostOptions({"badUtf8"}));
    auto result = test::startAndWait(*backend);
    ASSERT_TRUE(result.hasValue()) << result.error().description();
    EXPECT_EQ(result->port, 8181);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !backend->stderrLines().empty(); }, 15s));
    EXPECT_EQ(backend->stderrLines(), std::vector<std::string>{"fine"});
    EXPECT_TRUE(log.has("[backend] hello"));
    EXPECT_TRUE(log.has("[backend] fine"));
    for (const auto& l : log.lines()) {
        EXPECT_NE(l.rfind("[backend] n", 0), 0u) << l;
        EXPECT_NE(l.rfind("[backend] b", 0), 0u) << l;
    }
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(Backend, ReadyLineAfterTheTimeOutIsRecordedWithoutACallback) {
    // The host prints its ready line only when the time-out closes its stdin, so the line
    // always comes after it; SIGTERM is ignored from birth, so a slow boot cannot end it.
    auto options = hostOptions({"lateReady"});
    options.plan = [inner = options.plan]() -> Expected<Backend::LaunchPlan, BackendError> {
        auto plan = inner();
        plan->arguments.insert(plan->arguments.begin(),
                               {"-c", "trap '' TERM; exec \"$0\" \"$@\"", plan->executable});
        plan->executable = "/bin/sh";
        return plan;
    };
    options.readyTimeout = 0.5;
    options.stopGrace = 0.2;
    options.termGrace = 0.2;
    options.killGrace = 0.5;
    auto backend = std::make_shared<Backend>(options);
    int calls = 0;
    std::optional<Backend::StartResult> result;
    backend->start([&](Backend::StartResult r) {
        ++calls;
        result = std::move(r);
    });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return result.has_value(); }, 15s));
    EXPECT_EQ(backendErrorOf(*result).kind, BackendError::Kind::timeout);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return backend->port().has_value(); }, 10s));
    EXPECT_EQ(backend->port(), 4343);
    EXPECT_EQ(backend->session(), "late");
    test::drain(*backend);
    EXPECT_EQ(calls, 1);
    auto pid = test::hostPid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(test::stopAndWait(*backend));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::reaped(*pid); }, 10s));
}

TEST(Backend, UnreadableHandshakeIsLoggedWithTheSessionMasked) {
    test::LogCapture log;
    auto backend = std::make_shared<Backend>(hostOptions(
        {"line",
         R"(NIMBAL_READY {"port": 1.5, "api": {"listening": true}, "session": "tok-secret")"}));
    backend->start([](Backend::StartResult) {});
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return log.anyContains("unreadable handshake"); }, 15s));
    EXPECT_TRUE(log.has(
        "[backend] unreadable handshake: NIMBAL_READY {\"port\": 1.5, \"api\": {\"listening\": "
        "true}, \"session\": \"\u2022\u2022\u2022\""));
    EXPECT_FALSE(log.anyContains("tok-secret"));
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(Backend, FailuresFoundBeforeLaunchAreDeliveredBeforeStartReturns) {
    struct Case {
        const char* name;
        std::function<Expected<Backend::LaunchPlan, BackendError>()> plan;
        std::function<void(const StartError&)> check;
    };
    const Case cases[] = {
        {"no node",
         [] {
             return Expected<Backend::LaunchPlan, BackendError>(unexpected(BackendError::noNode()));
         },
         [](const StartError& e) { EXPECT_EQ(e, StartError{BackendError::noNode()}); }},
        {"missing executable",
         [] {
             return Expected<Backend::LaunchPlan, BackendError>(
                 Backend::LaunchPlan{"/nonexistent/node", {}, "/", {}});
         },
         [](const StartError& e) {
             ASSERT_EQ(e.backendError(), nullptr);
             EXPECT_EQ(std::get<StartError::LaunchFailure>(e.cause).code, ENOENT);
             EXPECT_NE(e.description().find("/nonexistent/node"), std::string::npos);
         }},
        {"missing working directory",
         [] {
             return Expected<Backend::LaunchPlan, BackendError>(
                 Backend::LaunchPlan{test::nodePath(), {}, "/nonexistent-dir", {}});
         },
         [](const StartError& e) {
             EXPECT_EQ(std::get<StartError::LaunchFailure>(e.cause).code, ENOENT);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backend::Options options;
        options.plan = c.plan;
        auto backend = std::make_shared<Backend>(options);
        std::optional<Backend::StartResult> result;
        backend->start([&](Backend::StartResult r) { result = std::move(r); });
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->hasValue());
        c.check(result->error());
        EXPECT_FALSE(backend->isRunning());
        EXPECT_EQ(test::hostPid(), std::nullopt);
    }
}

TEST(Backend, HostDiesWithTheShell) {
    // We become the reaper of orphans, so the host's end can be seen here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        ::close(report[0]);
        // A host that ignores the closing of stdin, so only the parent-death signal ends it.
        auto backend = std::make_shared<Backend>(hostOptions({"deaf"}));
        backend->start([](Backend::StartResult) {});
        pid_t host = -1;
        for (int i = 0; i < 3000 && host < 0; ++i) {
            if (auto pid = test::hostPid()) host = *pid;
            std::this_thread::sleep_for(10ms);
        }
        ssize_t ignored = ::write(report[1], &host, sizeof host);
        (void)ignored;
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t host = -1;
    ASSERT_EQ(::read(report[0], &host, sizeof host), static_cast<ssize_t>(sizeof host));
    ::close(report[0]);
    ASSERT_GT(host, 0);
    ::kill(shell, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    // The orphaned host comes to us; it must end by the SIGTERM of its parent's death.
    auto deadline = Clock::now() + 20s;
    pid_t got = 0;
    while (Clock::now() < deadline && (got = ::waitpid(host, &status, WNOHANG)) == 0)
        std::this_thread::sleep_for(10ms);
    if (got == 0) ::kill(host, SIGKILL);
    ASSERT_EQ(got, host) << "the host outlived its shell";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

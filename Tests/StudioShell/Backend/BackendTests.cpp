/*
 * Takes Backend through the life of its host process: launch, the NIMBAL_READY handshake, reports
 * while running, stop, crash and time-out. The mode word given to hostOptions selects how the host
 * behaves; the test then runs the main loop until the awaited result, log line or exit has
 * arrived. Callbacks are set before the start so that early events are not missed, and the pid is
 * taken while the host lives so that its reaping can be checked later. Bounds on elapsed time show
 * which step ended a wait, so they must be kept in line with the time-outs and graces in the
 * options.
 */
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

// The returned reference points into the result, which must outlive it. For a success or a launch
// failure the test is marked failed and a static error is returned instead, so the caller's
// comparison still has a valid object to read.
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
    // The values are checked twice, since the start's result and the backend's own accessors both
    // have to carry the handshake.
    EXPECT_EQ(backend->port(), 4242);
    EXPECT_EQ(backend->dataDir(), "/tmp/host-data");
    EXPECT_EQ(backend->session(), "s-1");
    EXPECT_TRUE(backend->isRunning());
    EXPECT_TRUE(test::stopAndWait(*backend));
    EXPECT_FALSE(backend->isRunning());
}

// An empty object is readable JSON but lacks what a handshake needs. Such a line does not fail the
// start at once; the start goes on waiting and ends by its time-out.
TEST(Backend, EmptyObjectHandshakeIsLoggedAndTimesOut) {
    test::LogCapture log;
    // Long enough for node to boot and print its line on a loaded machine.
    auto options = hostOptions({"line", "NIMBAL_READY {}"});
    options.readyTimeout = 2.5;
    auto backend = std::make_shared<Backend>(options);
    auto began = Clock::now();
    std::optional<Backend::StartResult> result;
    backend->start([&](Backend::StartResult r) { result = std::move(r); });
    std::optional<pid_t> pid;
    // The assignment inside the condition keeps the pid from the moment the host appears. After
    // the time-out the host goes away and could no longer be looked up.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (pid = test::hostPid()).has_value(); }, 15s));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return result.has_value(); }, 15s));
    // 100 ms of slack below the 2.5 s time-out. An earlier answer would mean that the unreadable
    // line itself had ended the start.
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
    // Keeps order and number: the four reports after ready give four entries, and the early one
    // would show up as a fifth.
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

// Of the 50 lines written, the backend keeps the last 40, so the first one kept is 50 - 40 + 1 =
// 11. The error carries the last 12, starting at 50 - 12 + 1 = 39. The log is not cut and has all
// 50.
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
    // rfind with position 0 can only match at the start, so it works as a prefix test. The
    // "[backend] " before the text is 10 characters long, hence substr(10).
    for (const auto& l : log.lines())
        if (l.rfind("[backend] line ", 0) == 0) logged.push_back(l.substr(10));
    ASSERT_EQ(logged.size(), 50u);
    EXPECT_EQ(logged.front(), "line 1");
    EXPECT_EQ(logged.back(), "line 50");
    EXPECT_FALSE(backend->isRunning());
}

TEST(Backend, CrashAfterReadyIsReportedAndClearsPortAndSessionButNotDataDir) {
    auto backend = std::make_shared<Backend>(hostOptions({"crash"}));
    // A list rather than a single value, so that a crash reported twice is noticed.
    std::vector<std::pair<std::int32_t, std::string>> exits;
    backend->onUnexpectedExit = [&](std::int32_t status, std::string tail) {
        exits.emplace_back(status, std::move(tail));
    };
    ASSERT_TRUE(test::startAndWait(*backend).hasValue());
    auto pid = test::hostPid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(backend->port(), 5151);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !exits.empty(); }, 10s));
    // Gives a second report the chance to arrive before the count is checked.
    test::drain(*backend);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0], std::make_pair(std::int32_t{1}, std::string("boom")));
    EXPECT_EQ(backend->port(), std::nullopt);
    EXPECT_EQ(backend->session(), std::nullopt);
    // The data directory outlives the host that named it, unlike the port and session, which are
    // of no use without a running host.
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
    // Refused before any work; like every start's answer, it comes after start returns.
    EXPECT_FALSE(second.has_value());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return second.has_value(); }, 10s));
    ASSERT_FALSE(second->hasValue());
    // The refusal is not a BackendError but a launch failure, whose description ends in the
    // system's text for EBUSY.
    EXPECT_EQ(second->error().backendError(), nullptr);
    EXPECT_EQ(second->error().description(),
              "The backend could not be launched: the backend host: Device or resource busy");
    // Counts this process's children whose command line contains host.js, so a second host would
    // be found even if the backend did not know of it.
    int hosts = 0;
    for (pid_t child : test::childrenOf(::getpid()))
        if (test::readFile("/proc/" + std::to_string(child) + "/cmdline").find("host.js") !=
            std::string::npos)
            ++hosts;
    EXPECT_EQ(hosts, 1) << "no second host";
    // The first host must still be running with its port in place; a refused start may not reset
    // what the running one has set up.
    EXPECT_TRUE(backend->isRunning());
    EXPECT_EQ(backend->port(), 6161);
    ASSERT_TRUE(test::stopAndWait(*backend));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::reaped(*pid); }, 10s));
}

TEST(Backend, ExitDuringStopIsNotACrashAndCompletesWithoutEscalation) {
    auto options = hostOptions({"quitOnStdin"});
    // Set well above the 4 s limit checked below. A stop that sat out the whole grace would take
    // at least 5 s and fail, however quickly the host had gone.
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
    // The host does exit here, but because it was asked to, so onUnexpectedExit must stay silent.
    EXPECT_EQ(unexpected, 0);
    EXPECT_TRUE(test::reaped(*pid));
}

TEST(Backend, StopWhileStartingDeliversExitedToTheStart) {
    auto backend = std::make_shared<Backend>(hostOptions({"never"}));
    std::optional<Backend::StartResult> result;
    backend->start([&](Backend::StartResult r) { result = std::move(r); });
    // Waits for the host's first stderr line, so that the stop meets a running host that has not
    // become ready. Stopping sooner could end it before it had written "starting", which the
    // expected tail contains.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return backend->stderrLines().size() == 1; }, 15s));
    bool stopped = false;
    backend->stop([&] { stopped = true; });
    // Waits for both callbacks, because the test does not depend on which of them comes first.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return stopped && result; }, 15s));
    // The pending start is answered with the host's real exit status and stderr, including the
    // line written while it was being stopped.
    EXPECT_EQ(backendErrorOf(*result), BackendError::exited(3, "starting\nbye"));
}

TEST(Backend, HostThatIgnoresSigtermIsKilledAndTheStopStillCompletes) {
    auto options = hostOptions({"stubborn"});
    // The stop first waits 0.4 s for the host to leave by itself, then 0.3 s after SIGTERM, so
    // SIGKILL is due after about 0.7 s. The lower bound of 650 ms below leaves 50 ms of slack and
    // has to follow any change to these two values.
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
    // The stop may complete before the process has been reaped and its last output read, so both
    // are waited for separately.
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
    // Only the valid line is kept; the broken one leaves neither a repaired copy nor an empty
    // entry.
    EXPECT_EQ(backend->stderrLines(), std::vector<std::string>{"fine"});
    EXPECT_TRUE(log.has("[backend] hello"));
    EXPECT_TRUE(log.has("[backend] fine"));
    for (const auto& l : log.lines()) {
        // A result of 0 means that the line starts with the prefix. These two prefixes would show
        // the beginning of a dropped line, so they catch one that was logged in part as well as
        // whole.
        EXPECT_NE(l.rfind("[backend] n", 0), 0u) << l;
        EXPECT_NE(l.rfind("[backend] b", 0), 0u) << l;
    }
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(Backend, StartThatTimedOutIsRetiredAndFinishedOff) {
    test::LogCapture log;
    // The plan of each start: first a host that is ready too late and ignores SIGTERM, then
    // one that crashes once ready.
    auto mode =
        std::make_shared<std::vector<std::string>>(std::vector<std::string>{"lateReady", "2500"});
    // The time-out must leave node time to boot and start ignoring SIGTERM, also on a
    // loaded machine; the ready line comes after it, and SIGKILL well after that.
    Backend::Options options = hostOptions({});
    // The lambda reads the shared mode each time a plan is made. Changing *mode between two starts
    // therefore gives the same Backend a different host the second time.
    options.plan = [mode] { return hostOptions(*mode).plan(); };
    // The start is answered after 1.5 s, and SIGKILL is due 3.5 s after that, about 5 s after the
    // launch. The late ready line and the ignored SIGTERM both have to fall in that gap, so these
    // values can only be changed together.
    options.readyTimeout = 1.5;
    options.termGrace = 3.5;
    options.killGrace = 1;
    auto backend = std::make_shared<Backend>(options);
    std::vector<std::pair<std::int32_t, std::string>> exits;
    backend->onUnexpectedExit = [&](std::int32_t status, std::string tail) {
        exits.emplace_back(status, std::move(tail));
    };
    int calls = 0;
    std::optional<Backend::StartResult> result;
    backend->start([&](Backend::StartResult r) {
        ++calls;
        result = std::move(r);
    });
    std::optional<pid_t> pid;
    ASSERT_TRUE(test::runMainLoopUntil([&] { return (pid = test::hostPid()).has_value(); }, 5s));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return result.has_value(); }, 5s));
    // Taken when the time-out is seen, as the grace before SIGKILL runs from the time-out and not
    // from the launch.
    const auto timedOut = Clock::now();
    EXPECT_EQ(backendErrorOf(*result).kind, BackendError::Kind::timeout);

    // The late ready line is only logged (masked), and it changes nothing.
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return log.anyContains("[backend] NIMBAL_READY {"); }, 8s))
        << "the late ready line was never read";
    // The session is masked even in a line that the backend no longer acts on.
    EXPECT_FALSE(log.anyContains("\"late\""));
    EXPECT_EQ(backend->port(), std::nullopt);
    EXPECT_EQ(backend->session(), std::nullopt);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return log.has("[backend] ignoring SIGTERM"); }, 10s))
        << "the timed-out host was never asked to quit";
    EXPECT_TRUE(backend->stderrLines().empty()) << "a retired host's lines are not its tail";

    // SIGTERM was ignored: SIGKILL follows after the grace.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return test::reaped(*pid); }, 10s))
        << "the timed-out host was never finished off";
    // The grace is 3.5 s; half a second is allowed for the delay before the test saw the time-out.
    // An earlier end would mean that the host was killed without its grace.
    EXPECT_GE(Clock::now() - timedOut, 3s);
    // Reaping and the backend's own state are checked one after the other. The next start needs
    // isRunning to be false, or it would be refused.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !backend->isRunning(); }, 2s));

    // The next host is the one that counts; the retired one's exit reported nothing.
    *mode = {"crash"};
    auto second = test::startAndWait(*backend);
    ASSERT_TRUE(second.hasValue()) << second.error().description();
    EXPECT_EQ(backend->port(), 5151);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !exits.empty(); }, 5s));
    // A single entry, from the second host. The retired host ended by SIGKILL, and its exit would
    // have come first in the list had it been reported.
    EXPECT_EQ(exits, (std::vector<std::pair<std::int32_t, std::string>>{{1, "boom"}}));
    // Neither the late ready line nor the kill answered the first start a second time.
    EXPECT_EQ(calls, 1);
}

TEST(Backend, CharactersAndLinesSplitAcrossReadsArriveWhole) {
    test::LogCapture log;
    auto backend = std::make_shared<Backend>(hostOptions({"splitUtf8"}));
    // Filled by the callback set before the start, so an exit that follows closely on the ready
    // line is not lost.
    std::optional<std::pair<std::int32_t, std::string>> exit;
    backend->onUnexpectedExit = [&](std::int32_t status, std::string tail) {
        exit.emplace(status, std::move(tail));
    };
    auto result = test::startAndWait(*backend);
    ASSERT_TRUE(result.hasValue()) << result.error().description();
    // The accented letter takes two bytes in UTF-8, so a read can end between them. Decoding each
    // read on its own would spoil the letter; bytes have to be gathered up to the line feed first.
    EXPECT_EQ(result->dataDir, "/tmp/caf\u00e9");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return exit.has_value(); }, 10s));
    // The line that is not UTF-8 even when whole is dropped; the last one needs no line feed.
    EXPECT_EQ(*exit,
              std::make_pair(std::int32_t{2}, std::string("caf\u00e9\nsecond line\nlast words")));
    EXPECT_TRUE(log.has("[backend] caf\u00e9"));
    EXPECT_TRUE(log.has("[backend] last words"));
    for (const auto& l : log.lines()) EXPECT_NE(l.rfind("[backend] b", 0), 0u) << l;
}

TEST(Backend, OverlongLinesAreDroppedOnceAndTheNextLinesRead) {
    test::LogCapture log;
    // 3 MiB without a line feed on each stream, then the ready line and "after".
    auto backend = std::make_shared<Backend>(hostOptions({"longLine", "3"}));
    // Allows more time than usual, since 3 MiB on each stream must be read before the ready line
    // is reached.
    auto result = test::startAndWait(*backend, 30s);
    ASSERT_TRUE(result.hasValue()) << result.error().description();
    EXPECT_EQ(result->port, 9292);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !backend->stderrLines().empty(); }, 10s));
    // "after" is the only entry, so the end of the long line was not taken for a line of its own.
    EXPECT_EQ(backend->stderrLines(), std::vector<std::string>{"after"});
    int dropped = 0;
    for (const auto& l : log.lines()) {
        // The limit is far below the 3 MiB of the long line yet leaves room for ordinary log
        // lines, so it catches even a small piece of the long one.
        EXPECT_LT(l.size(), 4096u) << "no part of the long line is logged";
        if (l.rfind("[shell] dropped a line of the backend", 0) == 0) ++dropped;
    }
    EXPECT_EQ(dropped, 2) << "one log line for each stream's long line";
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(Backend, UnreadableHandshakeIsLoggedWithTheSessionMasked) {
    test::LogCapture log;
    // The text has no closing brace, so it is not valid JSON at all. The session therefore has to
    // be masked in the raw text, without relying on a parsed object.
    auto backend = std::make_shared<Backend>(hostOptions(
        {"line",
         R"(NIMBAL_READY {"port": 1.5, "api": {"listening": true}, "session": "tok-secret")"}));
    // The answer does not matter here; the start is still waiting for a readable handshake when
    // the test stops the host.
    backend->start([](Backend::StartResult) {});
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return log.anyContains("unreadable handshake"); }, 15s));
    // Three bullets replace the value while the rest of the line stays as written, so the log
    // still shows why the handshake could not be read.
    EXPECT_TRUE(log.has(
        "[backend] unreadable handshake: NIMBAL_READY {\"port\": 1.5, \"api\": {\"listening\": "
        "true}, \"session\": \"\u2022\u2022\u2022\""));
    EXPECT_FALSE(log.anyContains("tok-secret"));
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(Backend, FailuresFoundBeforeLaunchArriveOnceOnTheMainLoop) {
    struct Case {
        const char* name;
        // Gives either a plan to launch or a BackendError, so one table covers failures in making
        // the plan and failures in carrying it out.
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
             // A missing executable is found by the system and not by the plan, so the cause is a
             // LaunchFailure with an errno code and there is no BackendError.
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
             // The executable exists in this case, so ENOENT can only come from the working
             // directory.
             EXPECT_EQ(std::get<StartError::LaunchFailure>(e.cause).code, ENOENT);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backend::Options options;
        options.plan = c.plan;
        auto backend = std::make_shared<Backend>(options);
        std::optional<Backend::StartResult> result;
        int calls = 0;
        backend->start([&](Backend::StartResult r) {
            ++calls;
            result = std::move(r);
        });
        EXPECT_FALSE(result.has_value()) << "the plan is resolved off the main thread";
        ASSERT_TRUE(test::runMainLoopUntil([&] { return result.has_value(); }, 5s));
        EXPECT_EQ(calls, 1);
        ASSERT_FALSE(result->hasValue());
        c.check(result->error());
        EXPECT_FALSE(backend->isRunning());
        // No child may be left behind by a launch that failed.
        EXPECT_EQ(test::hostPid(), std::nullopt);
    }
}

TEST(Backend, HostDiesWithTheShell) {
    // We become the reaper of orphans, so the host's end can be seen here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // After the fork the two processes no longer share memory, so the child sends the host's pid
    // back through this pipe.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    // The child plays the shell. It stays in this block until it is killed and never returns, as
    // it would otherwise carry on with the test run as a second copy.
    if (shell == 0) {
        ::close(report[0]);
        // A host that ignores the closing of stdin, so only the parent-death signal ends it.
        auto backend = std::make_shared<Backend>(hostOptions({"deaf"}));
        backend->start([](Backend::StartResult) {});
        // Stays -1 if no host appears within 5 s; it is sent all the same, so that the parent gets
        // an answer and can fail cleanly.
        pid_t host = -1;
        test::runMainLoopUntil(
            [&] {
                if (auto pid = test::hostPid()) host = *pid;
                return host > 0;
            },
            5s);
        ssize_t ignored = ::write(report[1], &host, sizeof host);
        (void)ignored;
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t host = -1;
    // One read is enough, as a write this small to a pipe is not split. The parent has closed its
    // own write end, so a child that died early gives end of file here instead of an endless wait.
    ASSERT_EQ(::read(report[0], &host, sizeof host), static_cast<ssize_t>(sizeof host));
    ::close(report[0]);
    // Has to hold before the pid is used: with -1, kill would signal every process it may reach,
    // and waitpid would take any child.
    ASSERT_GT(host, 0);
    ::kill(shell, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so the shell had no chance to stop its host. Collecting the shell
    // first also makes sure it is dead before the host is waited for.
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    // The orphaned host comes to us; it must end by the SIGTERM of its parent's death.
    auto deadline = Clock::now() + 20s;
    pid_t got = 0;
    // With WNOHANG, waitpid returns 0 while the host runs, its pid once it has ended and -1 on an
    // error. The loop goes on only for 0, and the deadline keeps a surviving host from blocking
    // the test.
    while (Clock::now() < deadline && (got = ::waitpid(host, &status, WNOHANG)) == 0)
        std::this_thread::sleep_for(10ms);
    // Ends a host that is still running before the assertion leaves the test, so that it is not
    // left behind.
    if (got == 0) ::kill(host, SIGKILL);
    ASSERT_EQ(got, host) << "the host outlived its shell";
    // WTERMSIG has a meaning only if WIFSIGNALED holds, so that is tested first. An ordinary exit
    // or a different signal would mean that something other than the parent's death had ended the
    // host.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

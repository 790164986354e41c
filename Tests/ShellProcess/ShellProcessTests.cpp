/*
 * Runs real commands through ShellProcess::capture and reads a pipe through ShellProcess::read.
 * Capture gives back standard output as text, or nothing when the launch fails, time runs out, the
 * bytes are not UTF-8 or the pipe stays open after the exit. The time-out tests have the command
 * write its pid to a file, so they can check afterwards that the process is really gone. Read
 * works in the background, so its test shares a locked record with the callback.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ShellProcess/ShellProcess.h"
#include "Support/TestSupport.h"

namespace nimbal {
namespace {

using Clock = std::chrono::steady_clock;
using test::TempDir;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// True once `pid` is gone for good (exited and reaped).
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        // Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists, so
        // ESRCH comes only after the reap.
        if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// std::stol throws on empty text, so the script must have written its pid before the command is
// stopped.
pid_t readPid(const test::TempDir& dir) {
    return static_cast<pid_t>(std::stol(test::readFile(dir.path() / "pid")));
}

struct CaptureCase {
    const char* what;
    std::string path;
    std::vector<std::string> args;
    // Absent means that capture gave nothing back; a command that ran without printing gives an
    // empty string instead.
    std::optional<std::string> expected;
};

TEST(ShellProcessCapture, ReturnsStandardOutputOnly) {
    const std::vector<CaptureCase> cases = {
        {"stdout kept, stderr dropped, status ignored",
         "/bin/sh",
         {"-c", "printf 'hello\\nworld'; echo noise >&2; exit 3"},
         "hello\nworld"},
        {"arguments passed verbatim", "/bin/echo", {"a b", "$HOME", "*"}, "a b $HOME *\n"},
        {"no output is an empty string", "/bin/true", {}, ""},
        {"stdin is the null device", "/bin/cat", {}, ""},
        {"multibyte UTF-8 kept", "/bin/sh", {"-c", "printf '\\342\\200\\246'"}, "\u2026"},
        {"invalid UTF-8 is absent", "/bin/sh", {"-c", "printf 'ok\\377'"}, std::nullopt},
        {"missing executable is absent", "/nonexistent/tool", {}, std::nullopt},
        {"no PATH search", "sh", {"-c", "echo hi"}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShellProcess::capture(c.path, c.args, 10), c.expected) << c.what;
}

TEST(ShellProcessCapture, FloodOfOutputDoesNotStall) {
    // 8,000,000 bytes are far more than a pipe holds, so capture has to read while the command
    // runs. Waiting for the exit first would block both sides until the time-out.
    auto out =
        ShellProcess::capture("/bin/sh", {"-c", "yes 0123456789abcdef | head -c 8000000"}, 60);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), 8000000u);
    EXPECT_EQ(out->substr(0, 17), "0123456789abcdef\n");
}

TEST(ShellProcessCapture, CommandIgnoringTermIsKilledAboutOneSecondAfterTimeout) {
    TempDir dir;
    // TERM is ignored from the exec on, so however slowly the shell starts it cannot die of
    // the time-out's SIGTERM before its trap is set.
    const std::string script = "trap '' TERM; echo $$ > '" + (dir.path() / "pid").string() +
                               "'; echo started; while :; do sleep 0.05; done";
    const auto start = Clock::now();
    // env replaces itself with the shell, and the ignored signal stays ignored across that exec.
    auto out = ShellProcess::capture("/usr/bin/env",
                                     {"--ignore-signal=TERM", "/bin/sh", "-c", script}, 0.5);
    const double elapsed = secondsSince(start);
    // "started" was already printed, but a time-out drops partial output.
    EXPECT_FALSE(out.has_value());
    EXPECT_GE(elapsed, 1.4);  // the time-out plus the 1 s grace before SIGKILL
    // About 1.5 s is expected, from 0.5 plus 1; the wide upper limit allows for a busy machine.
    EXPECT_LT(elapsed, 10.0);
    EXPECT_TRUE(goneWithin(readPid(dir), std::chrono::seconds(10)));
}

TEST(ShellProcessCapture, CommandHonouringTermEndsAtTimeoutWithoutOutput) {
    TempDir dir;
    // exec lets sleep take over the shell's pid, so the pid in the file is the process that gets
    // the signal.
    const std::string script =
        "echo $$ > '" + (dir.path() / "pid").string() + "'; echo partial; exec sleep 30";
    const auto start = Clock::now();
    // Long enough for the shell to have written its pid on a loaded machine.
    auto out = ShellProcess::capture("/bin/sh", {"-c", script}, 1.5);
    EXPECT_FALSE(out.has_value());
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_TRUE(goneWithin(readPid(dir), std::chrono::seconds(10)));
}

TEST(ShellProcessCapture, OutputHeldOpenPastExitIsAbsent) {
    // The shell exits at once but a background child keeps the pipe open: the read does
    // not finish within 1 s of the exit, so nothing is returned.
    const auto start = Clock::now();
    auto out = ShellProcess::capture("/bin/sh", {"-c", "echo hi; sleep 4 &"}, 10);
    EXPECT_FALSE(out.has_value());
    // The limit is below the 4 s sleep, which shows that capture gave up without waiting for the
    // pipe to close.
    EXPECT_LT(secondsSince(start), 3.5);
}

// Filled on the reader's thread and checked on the test's thread; m guards the fields below cv.
struct Collected {
    std::mutex m;
    std::condition_variable cv;
    std::string bytes;
    int chunks = 0;
    std::thread::id thread;
};

TEST(ShellProcessRead, DeliversEveryChunkInOrderOnItsOwnThreadAndClosesAtEnd) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The callback holds a share of its own, so the record survives if a failed ASSERT leaves this
    // test early.
    auto got = std::make_shared<Collected>();
    ShellProcess::read(fds[0], [got](std::vector<uint8_t> chunk) {
        EXPECT_FALSE(chunk.empty());
        {
            std::lock_guard<std::mutex> g(got->m);
            got->bytes.append(chunk.begin(), chunk.end());
            ++got->chunks;
            got->thread = std::this_thread::get_id();
        }
        // Notified after the lock is released, so the woken test does not have to wait for the
        // mutex.
        got->cv.notify_all();
    });

    std::string sent;
    for (int i = 0; i < 3000; ++i) sent += "line " + std::to_string(i) + "\n";
    // The text is 28,890 bytes, so 28 full pieces are followed by one of 890, and substr shortens
    // that last one by itself.
    for (std::size_t at = 0; at < sent.size(); at += 1000) {
        const std::string piece = sent.substr(at, 1000);
        ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), ssize_t(piece.size()));
    }
    {
        std::unique_lock<std::mutex> lock(got->m);
        // Waits for the byte total and not for a number of chunks, since one read may join several
        // writes.
        ASSERT_TRUE(got->cv.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return got->bytes.size() >= sent.size(); }));
        EXPECT_EQ(got->bytes, sent);
        EXPECT_NE(got->thread, std::this_thread::get_id());
    }

    // At end of file the reader closes the descriptor it was given, and only that one.
    ::close(fds[1]);
    const auto end = Clock::now() + std::chrono::seconds(5);
    // The close happens on the reader's thread some time after end of file, so it is polled for.
    // fcntl returns -1 once the descriptor is closed.
    while (::fcntl(fds[0], F_GETFD) != -1 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    std::lock_guard<std::mutex> g(got->m);
    EXPECT_EQ(got->bytes, sent);
}

}  // namespace
}  // namespace nimbal

/*
 * Starts real processes through ChildProcess::spawn and checks what they inherit, how their end is
 * reported, which error a failed launch gives and how far signals reach. Tests that need output go
 * through runShell, which reads a pipe to its end, waits for the exit and then picks up the status
 * left by the exit handler. The others use the child object directly. Waits have a time limit, so
 * a lost event shows up as a failed check.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ShellProcess/ChildProcess.h"
#include "Support/TestSupport.h"

namespace nimbal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Ran {
    std::string output;
    // Negative means that no status has arrived; exit codes and signal numbers are never negative.
    std::int32_t status = -1;
};

// Runs `script` under /bin/sh with stdout on a pipe; returns what it printed and its status.
Ran runShell(const std::string& script) {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child, which should hold the write
    // end only as its standard output.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ChildProcess::Spec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", script};
    spec.stdoutFd = fds[1];
    // Shared with the handler, which runs on another thread and could still fire after this
    // function has stopped waiting.
    auto status = std::make_shared<std::atomic<std::int32_t>>(-1);
    auto spawned = ChildProcess::spawn(spec, [status](std::int32_t s) { *status = s; });
    ::close(fds[1]);
    // This process's write end had to be closed first, or the read loop below would never reach
    // end of file.
    Ran ran;
    EXPECT_TRUE(spawned.child) << std::strerror(spawned.error);
    char buffer[4096];
    // The pipe is emptied before the wait: a child that prints more than a pipe holds would
    // otherwise block and never exit.
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) ran.output.append(buffer, n);
    ::close(fds[0]);
    if (spawned.child) {
        EXPECT_TRUE(spawned.child->waitExited(10));
        // The handler runs right after the reap, on the reaper thread.
        for (int i = 0; i < 500 && *status < 0; ++i) std::this_thread::sleep_for(1ms);
    }
    ran.status = *status;
    return ran;
}

TEST(ChildProcess, StartsCleanWhateverThisProcessHolds) {
    // A file and a pipe without close-on-exec, and two ignored signals.
    test::InheritableDescriptors leaked;
    // An ignored signal stays ignored across exec, unlike one with a handler, so the child is
    // clean only if the launch resets it.
    auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    auto oldUsr1 = std::signal(SIGUSR1, SIG_IGN);

    // The masks are read by the shell itself: the shell blocks every signal for a moment
    // while it starts a command, and a command reading them could see that moment.
    auto ran = runShell(
        "while read -r line; do case $line in SigIgn*|SigBlk*) echo \"$line\";; esac; "
        "done </proc/$$/status; ls -l /proc/$$/fd; "
        "echo \"pgrp $(cut -d' ' -f5 /proc/$$/stat) pid $$\"");

    // Restored before the checks, because a failed ASSERT returns early and would leave later
    // tests with both signals ignored.
    std::signal(SIGPIPE, oldPipe);
    std::signal(SIGUSR1, oldUsr1);

    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output.find(test::InheritableDescriptors::kFileName), std::string::npos)
        << ran.output;
    EXPECT_EQ(ran.output.find(leaked.pipeLink()), std::string::npos) << ran.output;
    // The spec names only a standard output, so descriptors 0 and 2 are expected on the null
    // device.
    EXPECT_NE(ran.output.find(" 0 -> /dev/null"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find(" 2 -> /dev/null"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("SigIgn:\t0000000000000000"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("SigBlk:\t0000000000000000"), std::string::npos) << ran.output;
    auto at = ran.output.find("pgrp ");
    ASSERT_NE(at, std::string::npos) << ran.output;
    std::string pgrp, pid, word;
    // For "pgrp 812 pid 812", the two labels land in word and the numbers are compared as text.
    std::istringstream(ran.output.substr(at)) >> word >> pgrp >> word >> pid;
    EXPECT_EQ(pgrp, pid) << "a process group of its own";
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
    EXPECT_EQ(runShell("exit 3").status, 3);
    // A death by signal is reported as the bare signal number, here 9.
    EXPECT_EQ(runShell("kill -KILL $$").status, SIGKILL);
    EXPECT_EQ(runShell("printf hi").output, "hi");
}

TEST(ChildProcess, LaunchFailuresCarryTheirErrno) {
    test::TempDir dir;
    const fs::path plain = dir.path() / "plain";
    std::ofstream(plain) << "#!/bin/sh\n";
    // With no execute bit set at all, exec is refused with EACCES even for root.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const struct {
        const char* what;
        std::string executable;
        std::string workingDirectory;
        int error;
    } cases[] = {
        {"missing executable", "/nonexistent/tool", "", ENOENT},
        {"not executable", plain.string(), "", EACCES},
        {"missing working directory", "/bin/true", "/nonexistent-dir", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess::Spec spec;
        spec.executable = c.executable;
        spec.workingDirectory = c.workingDirectory;
        auto spawned = ChildProcess::spawn(spec);
        // A failed launch gives no child object, and the reason is in the error field.
        EXPECT_EQ(spawned.child, nullptr);
        EXPECT_EQ(spawned.error, c.error);
    }
}

TEST(ChildProcess, SignalsStopAtTheReapAndTheGroupSignalReachesGrandchildren) {
    test::TempDir dir;
    const fs::path pidFile = dir.path() / "grandchild";
    ChildProcess::Spec spec;
    spec.executable = "/bin/sh";
    // A grandchild in the same group; the shell itself waits for it.
    spec.arguments = {"-c", "sleep 600 & echo $! > '" + pidFile.string() + "'; wait"};
    auto spawned = ChildProcess::spawn(spec);
    ASSERT_TRUE(spawned.child);
    const auto& child = spawned.child;
    pid_t grandchild = 0;
    // The file may be missing or still empty while the shell starts. A failed read leaves 0, so
    // the loop tries again, for about 5 seconds.
    for (int i = 0; i < 1000 && grandchild <= 0; ++i) {
        std::ifstream(pidFile) >> grandchild;
        std::this_thread::sleep_for(5ms);
    }
    // Must stop here on 0, since kill() with pid 0 would signal this test's own process group.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(child->running());
    EXPECT_FALSE(child->waitExited(0.1));

    EXPECT_TRUE(child->signalGroup(SIGKILL));
    EXPECT_TRUE(child->waitExited(10));
    EXPECT_FALSE(child->running());
    // Once a child is reaped its pid can be given to another process, so a late signal might hit a
    // stranger.
    EXPECT_FALSE(child->signal(SIGTERM)) << "nothing goes out after the reap";
    EXPECT_FALSE(child->signalGroup(SIGKILL));
    // The grandchild went with the group (it is reaped by whoever inherited it).
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        std::string stat = test::readFile("/proc/" + std::to_string(grandchild) + "/stat");
        auto close = stat.rfind(')');
        // The name in brackets may itself contain brackets, so the search is for the last one. In
        // "812 (sleep) Z" the state letter is two characters after it; Z is a zombie, which counts
        // as gone.
        gone = stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
        if (!gone) std::this_thread::sleep_for(5ms);
    }
    if (!gone) ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(gone) << "the grandchild outlived the group kill";
}

}  // namespace
}  // namespace nimbal

#pragma once
// Runs Backend against the Node.js stand-in host of Tests/Fixtures/hosts/host.js, collects
// what it reports on the main thread and the system log lines it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/BackendEnvironment.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/SystemLog.h"
#include "Support/TestSupport.h"

namespace nimbal::test {

inline const std::filesystem::path kHostsDir = std::filesystem::path(NIMBAL_FIXTURES_DIR) / "hosts";

// Options whose plan runs host.js in `mode`, with short waits unless a test says otherwise.
inline Backend::Options hostOptions(std::vector<std::string> args) {
    Backend::Options options;
    options.readyTimeout = 10;
    options.stopGrace = 3;
    options.termGrace = 1;
    options.killGrace = 1;
    options.plan = [args]() -> Expected<Backend::LaunchPlan, BackendError> {
        std::vector<std::string> arguments{(kHostsDir / "host.js").string()};
        arguments.insert(arguments.end(), args.begin(), args.end());
        auto env = processEnvironment();
        env["NIMBAL_GENERATING_LINES"] = "1";
        return Backend::LaunchPlan{nodePath(), arguments, kHostsDir.string(), env};
    };
    return options;
}

// The system log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        SystemLog::setSink([this](const std::string& line) {
            std::lock_guard<std::mutex> g(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { SystemLog::setSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }
    bool has(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool anyContains(const std::string& text) const {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Starts the backend and runs the main loop until the start completion has run.
inline Backend::StartResult startAndWait(
    Backend& backend, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::optional<Backend::StartResult> result;
    int calls = 0;
    backend.start([&](Backend::StartResult r) {
        ++calls;
        result = std::move(r);
    });
    EXPECT_TRUE(runMainLoopUntil([&] { return result.has_value(); }, timeout));
    EXPECT_EQ(calls, 1);
    if (!result) return unexpected(StartError{BackendError::noNode()});
    return std::move(*result);
}

// Stops the backend and runs the main loop until its completion has run.
inline bool stopAndWait(Backend& backend,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    bool done = false;
    backend.stop([&] { done = true; });
    return runMainLoopUntil([&] { return done; }, timeout);
}

// A later event for checks of absence: a read through the supervisor's queue (so whatever
// the queue had to do by now is done), then one turn of the main queue behind what it posted.
inline void drain(Backend& backend) {
    (void)backend.stderrLines();
    bool done = false;
    MainQueue::post([&] { done = true; });
    EXPECT_TRUE(runMainLoopUntil([&] { return done; }, std::chrono::seconds(10)));
}

// The one host this test process has launched (none of its other children are hosts).
inline std::optional<pid_t> hostPid() {
    for (pid_t pid : childrenOf(::getpid())) {
        std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.find("host.js") != std::string::npos) return pid;
    }
    return std::nullopt;
}

// Gone from the process table: exited and reaped, not a zombie.
inline bool reaped(pid_t pid) {
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

}  // namespace nimbal::test

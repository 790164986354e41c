#pragma once
// The one place that starts and reaps child processes. The child gets exactly descriptors
// 0 to 2 (everything else this process has open is closed before exec), an empty signal
// mask and default dispositions (so an ignored SIGPIPE is not inherited), and by default its
// own process group, so the group can be killed with whatever it started.
//
// A reaper thread per child waits for its exit; signals go out only while the child is not
// yet reaped, under the same lock, so they can never reach a recycled process id.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nimbal {

class ChildProcess {
public:
    struct Spec {
        std::string executable;              // a path; no PATH search
        std::vector<std::string> arguments;  // after argv[0], which is the executable
        std::optional<std::vector<std::string>> environment;  // "NAME=value"; absent: ours
        std::string workingDirectory;                         // empty: ours
        int stdinFd = -1, stdoutFd = -1, stderrFd = -1;       // -1: the null device
        bool ownProcessGroup = true;
        // SIGTERM when the thread that spawned it ends (the shell's death included).
        bool dieWithParent = false;
    };

    // Runs on the reaper thread once the child has exited and been reaped: its exit code, or
    // the number of the signal that ended it.
    using ExitHandler = std::function<void(std::int32_t status)>;

    struct Spawned {
        std::shared_ptr<ChildProcess> child;  // absent when the launch failed
        int error = 0;                        // errno of what failed, in this process or the child
    };

    // Forks and execs; returns once the exec has happened or failed. The descriptors of
    // `spec` stay the caller's.
    static Spawned spawn(const Spec& spec, ExitHandler onExit = nullptr);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Not yet reaped.
    bool running() const;
    // Sends `sig` to the child; false (and nothing sent) once it has been reaped.
    bool signal(int sig);
    // Sends `sig` to the child's process group while the child, its leader, is not reaped.
    bool signalGroup(int sig);
    // Waits at most `seconds` for the child to be reaped; true once it has been.
    bool waitExited(double seconds);

private:
    ChildProcess(pid_t pid, bool ownGroup, ExitHandler onExit)
        : pid_(pid), ownGroup_(ownGroup), onExit_(std::move(onExit)) {}
    static void reap(const std::shared_ptr<ChildProcess>& self);

    const pid_t pid_;
    const bool ownGroup_;
    ExitHandler onExit_;
    mutable std::mutex mutex_;
    std::condition_variable exitedCv_;
    bool exited_ = false;
};

}  // namespace nimbal

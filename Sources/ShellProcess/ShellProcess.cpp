#include "ShellProcess/ShellProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ShellProcess/Utf8.h"

extern char** environ;

namespace nimbal::ShellProcess {
namespace {

using Seconds = std::chrono::duration<double>;

struct Capture {
    std::mutex m;
    std::condition_variable cv;
    bool exited = false;
    bool readDone = false;
    std::string bytes;
};

// Spawns with stdout on `outFd` and stdin/stderr on /dev/null; the child starts with
// an empty signal mask and default dispositions, whatever this process has set.
pid_t spawn(const std::string& path, const std::vector<std::string>& args, int outFd) {
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(path);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the exit without reaping first, so that a signal sent under the lock while
// `exited` is false always reaches this child and never a recycled process id.
void reap(pid_t pid, const std::shared_ptr<Capture>& c) {
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> g(c->m);
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        c->exited = true;
    }
    c->cv.notify_all();
}

void drain(int fd, const std::shared_ptr<Capture>& c) {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    {
        std::lock_guard<std::mutex> g(c->m);
        c->bytes = std::move(bytes);
        c->readDone = true;
    }
    c->cv.notify_all();
}

// Clamped so that the deadline arithmetic can never overflow.
Seconds boundedTimeout(double seconds) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    if (seconds > 1e7) seconds = 1e7;
    return Seconds(seconds);
}

}  // namespace

std::optional<std::string> capture(const std::string& path, const std::vector<std::string>& args,
                                   double timeoutSeconds) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = spawn(path, args, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return std::nullopt;
    }

    auto c = std::make_shared<Capture>();
    std::thread reader, reaper;
    try {
        reader = std::thread(drain, fds[0], c);
    } catch (const std::system_error&) {
        ::close(fds[0]);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        return std::nullopt;
    }
    try {
        reaper = std::thread(reap, pid, c);
    } catch (const std::system_error&) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        reader.join();
        return std::nullopt;
    }

    const auto signalUnlessExited = [&](std::unique_lock<std::mutex>&, int sig) {
        if (!c->exited) ::kill(pid, sig);
    };

    std::optional<std::string> result;
    {
        std::unique_lock<std::mutex> lock(c->m);
        const bool exited =
            c->cv.wait_for(lock, boundedTimeout(timeoutSeconds), [&] { return c->exited; });
        if (!exited) {
            signalUnlessExited(lock, SIGTERM);
            if (!c->cv.wait_for(lock, Seconds(1), [&] { return c->exited; }))
                signalUnlessExited(lock, SIGKILL);
            c->cv.wait_for(lock, Seconds(1), [&] { return c->readDone; });
        } else if (c->cv.wait_for(lock, Seconds(1), [&] { return c->readDone; })) {
            if (Utf8::isValid(c->bytes)) result = std::move(c->bytes);
        }
    }

    // A thread still blocked (a grandchild holding the pipe, a child that will not die yet)
    // finishes on its own; the shared state lives until it does.
    bool exited, readDone;
    {
        std::lock_guard<std::mutex> g(c->m);
        exited = c->exited;
        readDone = c->readDone;
    }
    if (exited)
        reaper.join();
    else
        reaper.detach();
    if (readDone)
        reader.join();
    else
        reader.detach();
    return result;
}

void read(int fd, std::function<void(std::vector<uint8_t>)> onData) {
    auto loop = [fd, onData = std::move(onData)] {
        std::vector<uint8_t> chunk(65536);
        for (;;) {
            ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n > 0) {
                onData(std::vector<uint8_t>(chunk.begin(), chunk.begin() + n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        ::close(fd);
    };
    try {
        std::thread(std::move(loop)).detach();
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace nimbal::ShellProcess

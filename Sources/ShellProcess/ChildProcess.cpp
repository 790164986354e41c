#include "ShellProcess/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace nimbal {
namespace {

// Where the child keeps the pipe that reports a failed exec (close-on-exec, so a successful
// exec closes it and the parent reads end of file).
constexpr int kReportFd = 3;

// Everything the child needs, prepared before fork so the child only makes system calls.
struct ExecImage {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    char** env = nullptr;

    explicit ExecImage(const ChildProcess::Spec& spec) {
        const std::size_t nargs = 1 + spec.arguments.size();
        strings.reserve(nargs + (spec.environment ? spec.environment->size() : 0));
        strings.push_back(spec.executable);
        strings.insert(strings.end(), spec.arguments.begin(), spec.arguments.end());
        if (spec.environment)
            strings.insert(strings.end(), spec.environment->begin(), spec.environment->end());
        for (std::size_t i = 0; i < strings.size(); ++i)
            (i < nargs ? argv : envp).push_back(strings[i].data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        env = spec.environment ? envp.data() : environ;
    }
};

// Closed on destruction unless released.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void failInChild(int reportFd) {
    int e = errno;
    ssize_t ignored = ::write(reportFd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
}

// Puts `fd` on `target` without close-on-exec.
bool placeFd(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void runChild(const ChildProcess::Spec& spec, const ExecImage& image, int ends[3],
                           int report, pid_t parent, int highestFd) {
    if (spec.dieWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) failInChild(report);
        // A parent that died before the line above is caught here.
        if (::getppid() != parent) ::_exit(127);
    }
    if (spec.ownProcessGroup && ::setpgid(0, 0) != 0) failInChild(report);

    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // The C library refuses to touch the two real-time signals it keeps for itself, but one
    // that our own parent left ignored would pass on through exec: reset those directly.
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } kernelDefault{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && ::sigaction(sig, &dfl, nullptr) != 0)
            ::syscall(SYS_rt_sigaction, sig, &kernelDefault, nullptr, sizeof(unsigned long));
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Lift everything above 2 first, so that placing one end cannot overwrite another.
    if (report <= 2) {
        report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
        if (report < 0) ::_exit(127);
    }
    for (int i = 0; i < 3; ++i) {
        if (ends[i] <= 2) {
            ends[i] = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
            if (ends[i] < 0) failInChild(report);
        }
    }
    for (int target = 0; target < 3; ++target)
        if (!placeFd(ends[target], target)) failInChild(report);
    if (report != kReportFd) {
        if (::dup3(report, kReportFd, O_CLOEXEC) != kReportFd) failInChild(report);
        report = kReportFd;
    }
    // Nothing this process holds (other pipes, sockets, the display) reaches the child.
    if (::close_range(kReportFd + 1, ~0U, 0) != 0) {
        for (int fd = kReportFd + 1; fd <= highestFd; ++fd) ::close(fd);
    }

    if (!spec.workingDirectory.empty() && ::chdir(spec.workingDirectory.c_str()) != 0)
        failInChild(report);
    ::execve(image.argv[0], image.argv.data(), image.env);
    failInChild(report);
}

int highestFdToClose() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65535;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1;
}

}  // namespace

ChildProcess::Spawned ChildProcess::spawn(const Spec& spec, ExitHandler onExit) {
    ExecImage image(spec);
    Fd null;
    if (spec.stdinFd < 0 || spec.stdoutFd < 0 || spec.stderrFd < 0) {
        null.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null.fd < 0) return {nullptr, errno};
    }
    int ends[3] = {spec.stdinFd < 0 ? null.fd : spec.stdinFd,
                   spec.stdoutFd < 0 ? null.fd : spec.stdoutFd,
                   spec.stderrFd < 0 ? null.fd : spec.stderrFd};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {nullptr, errno};
    Fd reportRead(fds[0]), reportWrite(fds[1]);
    const pid_t parent = ::getpid();
    const int highestFd = highestFdToClose();

    const pid_t pid = ::fork();
    if (pid < 0) return {nullptr, errno};
    if (pid == 0) runChild(spec, image, ends, reportWrite.fd, parent, highestFd);

    ::close(std::exchange(reportWrite.fd, -1));
    int childErrno = 0;
    ssize_t n;
    while ((n = ::read(reportRead.fd, &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {nullptr, childErrno};
    }

    std::shared_ptr<ChildProcess> child(
        new ChildProcess(pid, spec.ownProcessGroup, std::move(onExit)));
    try {
        std::thread([child] { reap(child); }).detach();
    } catch (const std::system_error&) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {nullptr, EAGAIN};
    }
    return {std::move(child), 0};
}

void ChildProcess::reap(const std::shared_ptr<ChildProcess>& self) {
    // Wait without reaping first: until `exited_` is set under the lock, the id is still ours.
    siginfo_t info{};
    while (::waitid(P_PID, self->pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    ExitHandler handler;
    {
        std::lock_guard<std::mutex> g(self->mutex_);
        while (::waitpid(self->pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        self->exited_ = true;
        handler = std::move(self->onExit_);
        self->onExit_ = nullptr;
    }
    self->exitedCv_.notify_all();
    if (handler) handler(info.si_status);
}

bool ChildProcess::running() const {
    std::lock_guard<std::mutex> g(mutex_);
    return !exited_;
}

bool ChildProcess::signal(int sig) {
    std::lock_guard<std::mutex> g(mutex_);
    if (exited_) return false;
    ::kill(pid_, sig);
    return true;
}

bool ChildProcess::signalGroup(int sig) {
    std::lock_guard<std::mutex> g(mutex_);
    if (exited_) return false;
    // An unreaped leader keeps the group's id from being reused.
    ::kill(ownGroup_ ? -pid_ : pid_, sig);
    return true;
}

bool ChildProcess::waitExited(double seconds) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    seconds = std::min(seconds, 1e7);
    std::unique_lock<std::mutex> lock(mutex_);
    return exitedCv_.wait_for(lock, std::chrono::duration<double>(seconds),
                              [&] { return exited_; });
}

}  // namespace nimbal

#include "StudioShell/Backend/Backend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <string_view>
#include <thread>

#include "ShellProcess/ShellProcess.h"
#include "ShellProcess/Utf8.h"
#include "StudioShell/Backend/BackendEnvironment.h"
#include "StudioShell/Bundle/AppRoot.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/SystemLog.h"

namespace nimbal {

namespace {

constexpr std::string_view kReady = "NIMBAL_READY ";
constexpr std::string_view kGenerating = "NIMBAL_GENERATING ";
constexpr std::size_t kTailKept = 40;
constexpr std::size_t kTailShown = 12;
// How long the reaper waits for the host's pipes to reach their end after it exited, so the
// last lines are in the tail before the exit is handled (a grandchild may keep them open).
constexpr auto kDrainWait = std::chrono::seconds(1);

bool startsWith(const std::string& s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::string_view(s).substr(0, prefix.size()) == prefix;
}

// One pipe's two ends; either is closed on destruction unless released.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    int releaseRead() { return std::exchange(read, -1); }
    int releaseWrite() { return std::exchange(write, -1); }
};

// Entered once, left exactly once whichever path gets there first.
struct Group {
    std::mutex mutex;
    std::condition_variable cv;
    bool left = false;

    void leaveOnce() {
        std::lock_guard<std::mutex> g(mutex);
        if (left) return;
        left = true;
        cv.notify_all();
    }
    bool wait(double seconds) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return left; });
    }
};

std::int32_t statusOf(const siginfo_t& info) {
    // Exit code, or the number of the signal that ended it.
    return info.si_status;
}

}  // namespace

// The host process: its pid, whether it has exited, its stdin, and what runs when it exits.
// Signals go out only under the lock while the child is not yet reaped, so its pid cannot
// have been reused by then.
struct Backend::Process {
    pid_t pid = -1;
    std::mutex mutex;
    std::condition_variable streamsCv;
    int openStreams = 2;
    bool exited = false;
    int stdinWrite = -1;
    std::function<void(std::int32_t)> onExit;

    ~Process() {
        if (stdinWrite >= 0) ::close(stdinWrite);
    }

    bool running() {
        std::lock_guard<std::mutex> g(mutex);
        return !exited;
    }

    bool signal(int sig) {
        std::lock_guard<std::mutex> g(mutex);
        if (exited) return false;
        ::kill(pid, sig);
        return true;
    }

    void closeStdin() {
        std::lock_guard<std::mutex> g(mutex);
        if (stdinWrite >= 0) ::close(stdinWrite);
        stdinWrite = -1;
    }

    void streamClosed() {
        std::lock_guard<std::mutex> g(mutex);
        --openStreams;
        streamsCv.notify_all();
    }

    // Runs `after` once the exit has been handled; true when the process had already exited
    // (then `after` is not kept and the caller runs it).
    bool chainOnExit(std::function<void()> after) {
        std::lock_guard<std::mutex> g(mutex);
        if (exited) return true;
        onExit = [previous = std::move(onExit), after = std::move(after)](std::int32_t status) {
            if (previous) previous(status);
            after();
        };
        return false;
    }

    // The reaper: one thread per child, waiting for its exit.
    static void reap(const std::shared_ptr<Process>& self) {
        siginfo_t info{};
        while (::waitid(P_PID, self->pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        std::function<void(std::int32_t)> handler;
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->streamsCv.wait_for(lock, kDrainWait, [&] { return self->openStreams <= 0; });
            self->exited = true;
            handler = std::move(self->onExit);
            self->onExit = nullptr;
        }
        int status = 0;
        while (::waitpid(self->pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (handler) handler(statusOf(info));
    }
};

namespace {

// Closes a stream's count when the reader thread lets go of its callback.
struct StreamGuard {
    std::shared_ptr<Backend::Process> process;
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;
    explicit StreamGuard(std::shared_ptr<Backend::Process> p) : process(std::move(p)) {}
    ~StreamGuard() { process->streamClosed(); }
};

// Everything the child needs, prepared before fork so the child only makes system calls.
struct ExecImage {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;

    explicit ExecImage(const Backend::LaunchPlan& plan) {
        strings.reserve(1 + plan.arguments.size() + plan.environment.size());
        strings.push_back(plan.executable);
        for (const auto& a : plan.arguments) strings.push_back(a);
        for (const auto& [k, v] : plan.environment) strings.push_back(k + "=" + v);
        std::size_t nargs = 1 + plan.arguments.size();
        for (std::size_t i = 0; i < strings.size(); ++i) {
            (i < nargs ? argv : envp).push_back(strings[i].data());
        }
        argv.push_back(nullptr);
        envp.push_back(nullptr);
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

// Forks and execs; returns the pid, or the errno of what failed (in the parent or the child).
Expected<pid_t, int> spawn(const Backend::LaunchPlan& plan, int in, int out, int err) {
    ExecImage image(plan);
    Pipe report;
    if (!report.open()) return unexpected(errno);
    const pid_t parent = ::getpid();
    const char* dir = plan.workingDirectory.empty() ? nullptr : plan.workingDirectory.c_str();

    pid_t pid = ::fork();
    if (pid < 0) return unexpected(errno);
    if (pid == 0) {
        // The host must not outlive the shell: SIGTERM when the launching thread ends, and
        // a parent that died before this line is caught by the check that follows.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) failInChild(report.write);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Lift the ends above 2 first, so that placing one cannot overwrite another.
        int ends[3] = {in, out, err};
        for (int& fd : ends) {
            if (fd <= 2) {
                fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
                if (fd < 0) failInChild(report.write);
            }
        }
        for (int target = 0; target < 3; ++target) {
            if (!placeFd(ends[target], target)) failInChild(report.write);
        }
        if (dir && ::chdir(dir) != 0) failInChild(report.write);
        ::execve(image.argv[0], image.argv.data(), image.envp.data());
        failInChild(report.write);
    }

    ::close(report.releaseWrite());
    int childErrno = 0;
    ssize_t n;
    while ((n = ::read(report.read, &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return unexpected(childErrno);
    }
    return pid;
}

}  // namespace

Backend::Backend() : Backend(Options{}) {}

Backend::Backend(Options options)
    : options_(std::move(options)), http_(makeHttp(options_.requestTimeout)) {}

Backend::~Backend() = default;

std::optional<std::filesystem::path> Backend::appRoot() {
    return nimbal::appRoot();
}
std::optional<std::filesystem::path> Backend::findNode() {
    return BackendEnvironment::findNode();
}
std::optional<std::filesystem::path> Backend::bundled(const std::string& tool) {
    return BackendEnvironment::bundled(tool);
}

Expected<Backend::LaunchPlan, BackendError> Backend::defaultPlan() const {
    auto node = findNode();
    if (!node) return unexpected(BackendError::noNode());
    auto root = appRoot();
    if (!root) return unexpected(BackendError::noAppRoot());
    return LaunchPlan{node->string(),
                      {(*root / "host.js").string()},
                      root->string(),
                      BackendEnvironment::hostEnvironment()};
}

void Backend::start(std::function<void(StartResult)> completion) {
    // One host at a time: a second start is refused and the running host left alone.
    if (isRunning()) {
        completion(unexpected(StartError::launch(EBUSY, "the backend host")));
        return;
    }
    auto plan = options_.plan ? options_.plan() : defaultPlan();
    if (!plan) {
        completion(unexpected(StartError{plan.error()}));
        return;
    }

    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        completion(unexpected(StartError::launch(errno, plan->executable)));
        return;
    }

    auto process = std::make_shared<Process>();
    std::weak_ptr<Backend> weak = weak_from_this();
    process->onExit = [weak](std::int32_t status) {
        if (auto self = weak.lock()) {
            self->queue_.async([weak, status] {
                if (auto s = weak.lock()) s->terminated(status);
            });
        }
    };

    std::uint64_t launch = 0;
    queue_.sync([&] {
        onReady_ = std::move(completion);
        ready_ = false;
        stopping_ = false;
        stdoutBuffer_.clear();
        stderrTail_.clear();
        launch = ++launch_;
    });

    auto pid = spawn(*plan, in.read, out.write, err.write);
    if (!pid) {
        std::function<void(StartResult)> failed;
        queue_.sync([&] { failed = std::exchange(onReady_, nullptr); });
        if (failed) failed(unexpected(StartError::launch(pid.error(), plan->executable)));
        return;
    }

    process->pid = pid.value();
    process->stdinWrite = in.releaseWrite();
    auto outGuard = std::make_shared<StreamGuard>(process);
    ShellProcess::read(out.releaseRead(), [weak, outGuard](std::vector<std::uint8_t> chunk) {
        if (auto self = weak.lock()) {
            self->queue_.async([weak, chunk = std::move(chunk)] {
                if (auto s = weak.lock()) s->ingestStdout(chunk);
            });
        }
    });
    auto errGuard = std::make_shared<StreamGuard>(process);
    ShellProcess::read(err.releaseRead(), [weak, errGuard](std::vector<std::uint8_t> chunk) {
        if (auto self = weak.lock()) {
            self->queue_.async([weak, chunk = std::move(chunk)] {
                if (auto s = weak.lock()) s->ingestStderr(chunk);
            });
        }
    });
    outGuard.reset();
    errGuard.reset();
    std::thread([process] { Process::reap(process); }).detach();

    process_ = process;
    queue_.asyncAfter(options_.readyTimeout, [weak, launch, process] {
        if (auto self = weak.lock()) self->readyTimedOut(launch, process);
    });
}

void Backend::readyTimedOut(std::uint64_t launch, const std::shared_ptr<Process>& process) {
    // Only the launch that scheduled it: a later host has its own time-out.
    if (launch != launch_ || ready_ || !onReady_) return;
    auto completion = std::exchange(onReady_, nullptr);
    MainQueue::post([completion = std::move(completion), tail = tailText()] {
        completion(unexpected(StartError{BackendError::timeout(tail)}));
    });
    kill(process);
}

void Backend::kill(const std::shared_ptr<Process>& process) {
    if (!process || !process->running()) return;
    process->closeStdin();
    process->signal(SIGTERM);
}

void Backend::stop(std::function<void()> completion) {
    if (!process_ || !process_->running()) {
        MainQueue::post(std::move(completion));
        return;
    }
    queue_.sync([this] { stopping_ = true; });

    auto group = std::make_shared<Group>();
    if (process_->chainOnExit([group] { group->leaveOnce(); })) group->leaveOnce();
    process_->closeStdin();

    std::thread([process = process_, group, completion = std::move(completion), o = options_] {
        if (!group->wait(o.stopGrace)) {
            process->signal(SIGTERM);
            if (!group->wait(o.termGrace) && process->signal(SIGKILL)) group->wait(o.killGrace);
        }
        MainQueue::post(completion);
    }).detach();
}

bool Backend::isRunning() const {
    return process_ && process_->running();
}

std::optional<std::int64_t> Backend::port() const {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return port_;
}

std::optional<std::string> Backend::dataDir() const {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return dataDir_;
}

std::optional<std::string> Backend::session() const {
    std::lock_guard<std::mutex> g(fieldsLock_);
    return session_;
}

std::vector<std::string> Backend::stderrLines() {
    std::vector<std::string> lines;
    queue_.sync([&] { lines = stderrTail_; });
    return lines;
}

void Backend::ingestStdout(const std::vector<std::uint8_t>& chunk) {
    if (chunk.empty()) return;
    stdoutBuffer_.insert(stdoutBuffer_.end(), chunk.begin(), chunk.end());
    auto begin = stdoutBuffer_.begin();
    for (;;) {
        auto lf = std::find(begin, stdoutBuffer_.end(), std::uint8_t{10});
        if (lf == stdoutBuffer_.end()) break;
        std::string line(begin, lf);
        begin = lf + 1;
        if (Utf8::isValid(line)) handleLine(line);
    }
    stdoutBuffer_.erase(stdoutBuffer_.begin(), begin);
}

void Backend::ingestStderr(const std::vector<std::uint8_t>& chunk) {
    if (chunk.empty()) return;
    std::string text(chunk.begin(), chunk.end());
    if (!Utf8::isValid(text)) return;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t lf = text.find('\n', from);
        if (lf == std::string::npos) lf = text.size();
        if (lf > from) {
            std::string piece = text.substr(from, lf - from);
            SystemLog::write("[backend] " + piece);
            stderrTail_.push_back(std::move(piece));
        }
        from = lf + 1;
    }
    if (stderrTail_.size() > kTailKept) {
        stderrTail_.erase(
            stderrTail_.begin(),
            stderrTail_.begin() + static_cast<std::ptrdiff_t>(stderrTail_.size() - kTailKept));
    }
}

void Backend::handleLine(const std::string& line) {
    if (ready_ && startsWith(line, kGenerating)) {
        bool generating = line.substr(kGenerating.size()) == "true";
        MainQueue::post([weak = weak_from_this(), generating] {
            auto self = weak.lock();
            if (self && self->onGenerating) self->onGenerating(generating);
        });
        return;
    }
    if (ready_ || !startsWith(line, kReady)) {
        // A second ready line carries the session too: it is logged masked.
        SystemLog::write("[backend] " +
                         (startsWith(line, kReady) ? Handshake::maskedForLog(line) : line));
        return;
    }
    auto handshake = decodeJsonText<Handshake>(std::string_view(line).substr(kReady.size()));
    if (!handshake) {
        SystemLog::write("[backend] unreadable handshake: " + Handshake::maskedForLog(line));
        return;
    }
    ready_ = true;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        port_ = handshake->port;
        dataDir_ = handshake->dataDir;
        session_ = handshake->session;
    }
    if (onReady_) {
        MainQueue::post([completion = std::exchange(onReady_, nullptr),
                         value = std::move(handshake).value()] { completion(value); });
    }
}

void Backend::terminated(std::int32_t status) {
    std::string tail = tailText();
    bool wasReady = std::exchange(ready_, false);
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        port_.reset();
        session_.reset();
    }
    if (onReady_) {
        MainQueue::post([completion = std::exchange(onReady_, nullptr), status, tail] {
            completion(unexpected(StartError{BackendError::exited(status, tail)}));
        });
        return;
    }
    if (wasReady && !stopping_) {
        MainQueue::post([weak = weak_from_this(), status, tail] {
            auto self = weak.lock();
            if (self && self->onUnexpectedExit) self->onUnexpectedExit(status, tail);
        });
    }
}

std::string Backend::tailText() const {
    std::string text;
    std::size_t first = stderrTail_.size() > kTailShown ? stderrTail_.size() - kTailShown : 0;
    for (std::size_t i = first; i < stderrTail_.size(); ++i) {
        if (i > first) text += '\n';
        text += stderrTail_[i];
    }
    return text;
}

}  // namespace nimbal

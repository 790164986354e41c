/*
 * Starts the backend host process, turns its output into events and brings it to an end. start()
 * finds a launch plan on the private queue, launch() spawns the child on the main thread, and the
 * pipe readers pass their chunks to the queue, which splits them into lines. The first readable
 * ready line stores the port, data directory and session and completes the start. The queue owns
 * the launch state and the error tail, the main thread owns launching_ and host_, and a lock
 * covers the handshake fields. Each launch has a number; a host whose number is no longer current_
 * can only log.
 */
#include "StudioShell/Backend/Backend.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <string_view>
#include <thread>

#include "GLibBase/MainThread.h"
#include "ShellProcess/ChildProcess.h"
#include "ShellProcess/LineSplitter.h"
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
// Lines of error output kept for stderrLines(), and the smaller number of last lines quoted in
// error reports.
constexpr std::size_t kTailKept = 40;
constexpr std::size_t kTailShown = 12;
// How long the reaper waits for the host's pipes to reach their end after it exited, so the
// last lines are in the tail before the exit is handled (a grandchild may keep them open).
constexpr auto kDrainWait = std::chrono::seconds(1);
// Bytes read from the host but not yet ingested on the queue, beyond which readers wait.
constexpr std::size_t kInflowLimit = 1 << 20;

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// One pipe's two ends; either is closed on destruction unless released.
struct Pipe {
    // -1 marks an end that is not open or has been handed over; 0 is a valid descriptor, so the
    // tests use >= 0.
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
        // Close-on-exec keeps these ends out of other child processes. A stray copy of a write end
        // would stop its reader from ever seeing the end of the stream.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    int releaseRead() { return std::exchange(read, -1); }
};

// Stdin closed (by the caller), then after `grace` SIGTERM, after termGrace SIGKILL to the
// process group, after killGrace `done` whatever happened. Waits on a thread of its own.
void finishOff(std::shared_ptr<ChildProcess> child, double grace, const Backend::Options& o,
               std::function<void()> done) {
    // The thread is detached and may outlive the Backend, so it holds its own copies of the times
    // and shares the child. With grace 5, termGrace 3 and killGrace 2, `done` comes after about 10
    // seconds at the latest, and sooner if the process exits.
    std::thread([child = std::move(child), grace, term = o.termGrace, kill = o.killGrace,
                 done = std::move(done)] {
        if (!child->waitExited(grace)) {
            child->signal(SIGTERM);
            // SIGTERM goes to the process alone, SIGKILL to its whole group. The last wait is
            // skipped when the kill could not be sent.
            if (!child->waitExited(term) && child->signalGroup(SIGKILL)) child->waitExited(kill);
        }
        if (done) done();
    }).detach();
}

}  // namespace

// One launched host: its process, its stdin, and its two line splitters.
struct Backend::Host {
    std::uint64_t launch = 0;
    std::shared_ptr<ChildProcess> child;

    // Guards openStreams and stdinWrite, which the readers, the reaper, the queue and the main
    // thread touch.
    std::mutex mutex;
    std::condition_variable streamsCv;
    // One for stdout and one for stderr; each reader takes one off at its end.
    int openStreams = 2;
    int stdinWrite = -1;

    // The queue's own.
    LineSplitter stdoutLines, stderrLines;

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() {
        if (stdinWrite >= 0) ::close(stdinWrite);
    }

    // Closing stdin is the host's request to quit.
    void closeStdin() {
        std::lock_guard<std::mutex> g(mutex);
        if (stdinWrite >= 0) ::close(stdinWrite);
        // Resetting to -1 makes a second call harmless: the number may already belong to another
        // open file, which a repeated close would hit.
        stdinWrite = -1;
    }
    void streamEnded() {
        std::lock_guard<std::mutex> g(mutex);
        --openStreams;
        streamsCv.notify_all();
    }
    void waitForStreams() {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns at once when both streams have ended already, and otherwise gives up after
        // kDrainWait.
        streamsCv.wait_for(lock, kDrainWait, [&] { return openStreams <= 0; });
    }
};

// Back-pressure between the pipe readers and the queue.
struct Backend::Inflow {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t queued = 0;
    bool closed = false;

    // False once the Backend is going: the chunk is then dropped.
    bool admit(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The limit is tested before the chunk is added, so the total may pass it by one chunk per
        // waiting reader. With 1,000,000 bytes queued, 65,536 more are let in, and the next chunk
        // waits, as 1,065,536 is over 1,048,576. This also lets through a single chunk larger than
        // the limit.
        cv.wait(lock, [&] { return closed || queued < kInflowLimit; });
        if (closed) return false;
        queued += n;
        return true;
    }
    void ingested(std::size_t n) {
        std::lock_guard<std::mutex> g(mutex);
        // The minimum keeps the unsigned count from wrapping below zero, which would block the
        // readers.
        queued -= std::min(queued, n);
        cv.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> g(mutex);
        closed = true;
        cv.notify_all();
    }
};

Backend::Backend() : Backend(Options{}) {}

// The inflow is shared because reader callbacks hold it too and may still use it after the Backend
// is gone.
Backend::Backend(Options options)
    : options_(std::move(options)),
      inflow_(std::make_shared<Inflow>()),
      http_(makeHttp(options_.requestTimeout)) {}

Backend::~Backend() {
    // Readers waiting for room would wait for closures the queue is about to drop.
    inflow_->close();
}

std::optional<std::filesystem::path> Backend::appRoot() {
    return nimbal::appRoot();
}
std::optional<std::filesystem::path> Backend::findNode() {
    return BackendEnvironment::findNode();
}
std::optional<std::filesystem::path> Backend::bundled(const std::string& tool) {
    return BackendEnvironment::bundled(tool);
}

Expected<Backend::LaunchPlan, BackendError> Backend::defaultPlan() {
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
    assertMainThread();
    // One host at a time: a second start is refused and the running host left alone.
    if (isRunning()) {
        // Posted, not called, so the caller's completion does not run inside start() itself.
        MainQueue::post([completion = std::move(completion)] {
            completion(unexpected(StartError::launch(EBUSY, "the backend host")));
        });
        return;
    }
    // Set before the search begins: isRunning() is then true, a second start is refused, and a
    // stop is put aside for launch() to answer.
    launching_ = true;
    std::function<Expected<LaunchPlan, BackendError>()> resolve =
        options_.plan ? options_.plan : &Backend::defaultPlan;
    auto pending = std::make_shared<std::function<void(StartResult)>>(std::move(completion));
    // The search may ask the login shell, which can take seconds: never on the main thread.
    queue_.async([weak = weak_from_this(), resolve = std::move(resolve), pending] {
        auto plan = std::make_shared<Expected<LaunchPlan, BackendError>>(resolve());
        // If the Backend has gone by the time the plan is found, the completion is dropped without
        // being called.
        MainQueue::post([weak, plan, pending] {
            if (auto self = weak.lock()) self->launch(std::move(*plan), std::move(*pending));
        });
    });
}

void Backend::launch(Expected<LaunchPlan, BackendError> plan,
                     std::function<void(StartResult)> completion) {
    launching_ = false;
    // A stop came during the search, so nothing is spawned. The stops are answered, and the start
    // fails with ECANCELED or with the plan's own error. The list is emptied in the same step, or
    // it would cancel the next start as well.
    if (!stopsWhileLaunching_.empty()) {
        for (auto& done : std::exchange(stopsWhileLaunching_, {})) MainQueue::post(std::move(done));
        completion(unexpected(plan ? StartError::launch(ECANCELED, plan->executable)
                                   : StartError{plan.error()}));
        return;
    }
    if (!plan) {
        completion(unexpected(StartError{plan.error()}));
        return;
    }

    // These objects close whatever is not handed over, on each way out. After a successful spawn
    // that means our copies of the host's ends; kept open, they would hide the end of its output
    // from the readers.
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        completion(unexpected(StartError::launch(errno, plan->executable)));
        return;
    }

    auto host = std::make_shared<Host>();
    std::weak_ptr<Backend> weak = weak_from_this();
    // The state is made ready before the spawn, since the new host's first line or its exit may
    // reach the queue while this method is still running.
    queue_.sync([&] {
        onReady_ = std::move(completion);
        ready_ = false;
        stopping_ = false;
        stderrTail_.clear();
        // With the new number in current_, lines and exits of an earlier host stop matching.
        // Retiring a host stores 0 here, the number of no launch.
        host->launch = current_ = ++launches_;
    });

    ChildProcess::Spec spec;
    spec.executable = plan->executable;
    spec.arguments = plan->arguments;
    spec.environment.emplace();
    for (const auto& [k, v] : plan->environment) spec.environment->push_back(k + "=" + v);
    spec.workingDirectory = plan->workingDirectory;
    spec.stdinFd = in.read;
    spec.stdoutFd = out.write;
    spec.stderrFd = err.write;
    spec.dieWithParent = true;
    // The callback shares the host but holds the Backend weakly, so a live process does not keep
    // the Backend in existence.
    auto spawned = ChildProcess::spawn(spec, [weak, host](std::int32_t status) {
        // The last lines first, so they are in the tail when the exit is handled.
        host->waitForStreams();
        if (auto self = weak.lock()) {
            self->queue_.async([weak, host, status] {
                if (auto s = weak.lock()) s->terminated(*host, status);
            });
        }
    });
    if (!spawned.child) {
        std::function<void(StartResult)> failed;
        queue_.sync([&] {
            // Taken back out of the queue's state so that it is called once, and called after the
            // sync block, where it is free to use the queue itself.
            failed = std::exchange(onReady_, nullptr);
            current_ = 0;
        });
        if (failed) failed(unexpected(StartError::launch(spawned.error, plan->executable)));
        return;
    }
    host->child = spawned.child;
    {
        std::lock_guard<std::mutex> g(host->mutex);
        // Moved from the pipe to the host so that it survives this method. Left in the pipe it
        // would be closed on return, which the host takes as the request to quit.
        host->stdinWrite = std::exchange(in.write, -1);
    }

    // Both streams take the same path: a reader waits for room, then queues the chunk for
    // `ingest`. The queue handles chunks in order, so a line split over two of them is joined
    // properly.
    auto readStream = [&](int fd, void (Backend::*ingest)(Host&, const std::vector<std::uint8_t>&),
                          void (Backend::*ended)(Host&)) {
        ShellProcess::read(
            fd,
            [weak, host, inflow = inflow_, ingest](std::vector<std::uint8_t> chunk) {
                const std::size_t n = chunk.size();
                if (!inflow->admit(n)) return;
                auto self = weak.lock();
                // The bytes were admitted but will not be handled, so their room is given back
                // here.
                if (!self) return inflow->ingested(n);
                self->queue_.async([weak, host, inflow, ingest, chunk = std::move(chunk)] {
                    if (auto s = weak.lock()) ((*s).*ingest)(*host, chunk);
                    // Room returns only after the lines are handled, so a slow queue holds the
                    // readers back instead of growing without bound.
                    inflow->ingested(chunk.size());
                });
            },
            [weak, host, ended] {
                // The last unfinished line is queued before the stream is reported as ended. The
                // reaper waits for that report before it queues terminated(), so the exit finds
                // the line in the tail, unless kDrainWait ran out first.
                if (auto self = weak.lock(); self && ended) {
                    self->queue_.async([weak, host, ended] {
                        if (auto s = weak.lock()) ((*s).*ended)(*host);
                    });
                }
                host->streamEnded();
            });
    };
    // Only stderr has an end handler; text that stdout leaves without a line feed is not handled,
    // not even a ready line.
    readStream(out.releaseRead(), &Backend::ingestStdout, nullptr);
    readStream(err.releaseRead(), &Backend::ingestStderr, &Backend::stderrEnded);

    host_ = host;
    // This timer is never cancelled; readyTimedOut() sorts out whether it still matters.
    queue_.asyncAfter(options_.readyTimeout, [weak, host] {
        if (auto self = weak.lock()) self->readyTimedOut(host);
    });
}

void Backend::readyTimedOut(const std::shared_ptr<Host>& host) {
    // Only the launch that scheduled it: a later host has its own time-out.
    if (host->launch != current_ || ready_ || !onReady_) return;
    auto completion = std::exchange(onReady_, nullptr);
    MainQueue::post([completion = std::move(completion), tail = tailText()] {
        completion(unexpected(StartError{BackendError::timeout(tail)}));
    });
    // Retired: from here on its lines are only logged and its exit reports nothing.
    current_ = 0;
    host->closeStdin();
    // With no grace, SIGTERM follows the closed stdin at once. host_ still points at this host, so
    // a new start is refused until the process has exited.
    finishOff(host->child, 0, options_, nullptr);
}

// The completion is posted in every case: at once when nothing runs, from launch() when the plan
// is still being sought, and otherwise after the wait for the process.
void Backend::stop(std::function<void()> completion) {
    assertMainThread();
    if (launching_) {
        stopsWhileLaunching_.push_back(std::move(completion));
        return;
    }
    if (!host_ || !host_->child->running()) {
        MainQueue::post(std::move(completion));
        return;
    }
    // Set, and waited for, before stdin closes; the exit that follows could otherwise be reported
    // as unexpected.
    queue_.sync([this] { stopping_ = true; });
    host_->closeStdin();
    finishOff(host_->child, options_.stopGrace, options_,
              [completion = std::move(completion)] { MainQueue::post(completion); });
}

bool Backend::isRunning() const {
    assertMainThread();
    return launching_ || (host_ && host_->child->running());
}

std::optional<std::int64_t> Backend::port() const {
    assertMainThread();
    // The queue writes these fields when a host gets ready or exits, so reading on the main thread
    // needs the lock.
    std::lock_guard<std::mutex> g(fieldsLock_);
    return port_;
}

std::optional<std::string> Backend::dataDir() const {
    assertMainThread();
    std::lock_guard<std::mutex> g(fieldsLock_);
    return dataDir_;
}

std::optional<std::string> Backend::session() const {
    assertMainThread();
    std::lock_guard<std::mutex> g(fieldsLock_);
    return session_;
}

std::vector<std::string> Backend::stderrLines() {
    std::vector<std::string> lines;
    // Waits for the queue, so a call from the queue itself would deadlock.
    queue_.sync([&] { lines = stderrTail_; });
    return lines;
}

void Backend::ingestStdout(Host& host, const std::vector<std::uint8_t>& chunk) {
    if (chunk.empty()) return;
    host.stdoutLines.feed(
        std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()),
        [&](std::string_view line) {
            // A line that is not UTF-8 even when whole is dropped.
            if (Utf8::isValid(line)) handleLine(host, std::string(line));
        },
        [] {
            SystemLog::write("[shell] dropped a line of the backend's output longer than 1 MiB");
        });
}

void Backend::ingestStderr(Host& host, const std::vector<std::uint8_t>& chunk) {
    if (chunk.empty()) return;
    host.stderrLines.feed(
        std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()),
        [&](std::string_view line) { stderrLine(host, line); },
        [] {
            SystemLog::write(
                "[shell] dropped a line of the backend's error output longer than 1 MiB");
        });
}

void Backend::stderrEnded(Host& host) {
    // A last line without its line feed still counts.
    if (auto rest = host.stderrLines.finish()) stderrLine(host, *rest);
}

void Backend::stderrLine(const Host& host, std::string_view line) {
    if (line.empty() || !Utf8::isValid(line)) return;
    SystemLog::write("[backend] " + std::string(line));
    // A retired host is still logged, but its lines must not enter the tail of a newer launch.
    if (host.launch != current_) return;
    stderrTail_.emplace_back(line);
    if (stderrTail_.size() > kTailKept) {
        stderrTail_.erase(
            stderrTail_.begin(),
            stderrTail_.begin() + static_cast<std::ptrdiff_t>(stderrTail_.size() - kTailKept));
    }
}

void Backend::handleLine(const Host& host, const std::string& line) {
    const bool current = host.launch == current_;
    if (current && ready_ && startsWith(line, kGenerating)) {
        // Exactly "true" after the prefix means generating; any other text counts as false. Before
        // the ready line such a message is only logged.
        bool generating = line.substr(kGenerating.size()) == "true";
        MainQueue::post([weak = weak_from_this(), generating] {
            auto self = weak.lock();
            if (self && self->onGenerating) self->onGenerating(generating);
        });
        return;
    }
    if (!current || ready_ || !startsWith(line, kReady)) {
        // A second or retired ready line carries the session too: it is logged masked.
        SystemLog::write("[backend] " +
                         (startsWith(line, kReady) ? Handshake::maskedForLog(line) : line));
        return;
    }
    // An unreadable handshake leaves ready_ and the completion untouched, so a later good line can
    // still complete the start before the time-out.
    auto handshake = decodeJsonText<Handshake>(std::string_view(line).substr(kReady.size()));
    if (!handshake) {
        SystemLog::write("[backend] unreadable handshake: " + Handshake::maskedForLog(line));
        return;
    }
    ready_ = true;
    {
        // Stored before the completion is posted, so the fields are filled in by the time the main
        // thread hears of the start.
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

void Backend::terminated(const Host& host, std::int32_t status) {
    // A retired or superseded host changes nothing and reports nothing.
    if (host.launch != current_) return;
    std::string tail = tailText();
    // The old value is needed below to tell the loss of a working host from a failed start.
    bool wasReady = std::exchange(ready_, false);
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        // The port and session end with the host, while dataDir_ keeps its last value.
        port_.reset();
        session_.reset();
    }
    // An exit before the ready line answers the start and goes no further, so one exit is not
    // reported twice.
    if (onReady_) {
        MainQueue::post([completion = std::exchange(onReady_, nullptr), status, tail] {
            completion(unexpected(StartError{BackendError::exited(status, tail)}));
        });
        return;
    }
    // An exit that stop() asked for is not news; its own completion reports it.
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

#include "ShellProcess/ShellProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ShellProcess/ChildProcess.h"
#include "ShellProcess/ReadToEnd.h"
#include "ShellProcess/Utf8.h"

namespace nimbal::ShellProcess {
namespace {

using Seconds = std::chrono::duration<double>;

struct Capture {
    std::mutex m;
    std::condition_variable cv;
    bool readDone = false;
    std::string bytes;
};

// A failed read ends the output like its end does: what came before it is kept.
void drain(int fd, const std::shared_ptr<Capture>& c) {
    std::string bytes = readToEnd(fd).bytes;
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
    ChildProcess::Spec spec;
    spec.executable = path;
    spec.arguments = args;
    spec.stdoutFd = fds[1];
    auto spawned = ChildProcess::spawn(spec);
    ::close(fds[1]);
    if (!spawned.child) {
        ::close(fds[0]);
        return std::nullopt;
    }
    const auto& child = spawned.child;

    auto c = std::make_shared<Capture>();
    std::thread reader;
    try {
        reader = std::thread(drain, fds[0], c);
    } catch (const std::system_error&) {
        ::close(fds[0]);
        child->signalGroup(SIGKILL);
        child->waitExited(1);
        return std::nullopt;
    }

    std::optional<std::string> result;
    if (!child->waitExited(boundedTimeout(timeoutSeconds).count())) {
        child->signal(SIGTERM);
        // The whole group, so that what the command started lets go of the pipe too.
        if (!child->waitExited(1)) child->signalGroup(SIGKILL);
        std::unique_lock<std::mutex> lock(c->m);
        c->cv.wait_for(lock, Seconds(1), [&] { return c->readDone; });
    } else {
        std::unique_lock<std::mutex> lock(c->m);
        if (c->cv.wait_for(lock, Seconds(1), [&] { return c->readDone; }) &&
            Utf8::isValid(c->bytes))
            result = std::move(c->bytes);
    }

    // A reader still blocked (a grandchild holding the pipe) finishes on its own; the shared
    // state lives until it does. The child is reaped by its own reaper either way.
    bool readDone;
    {
        std::lock_guard<std::mutex> g(c->m);
        readDone = c->readDone;
    }
    if (readDone)
        reader.join();
    else
        reader.detach();
    return result;
}

void read(int fd, std::function<void(std::vector<uint8_t>)> onData, std::function<void()> onEnd) {
    auto loop = [fd, onData = std::move(onData), onEnd = std::move(onEnd)] {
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
        if (onEnd) onEnd();
    };
    try {
        std::thread(std::move(loop)).detach();
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace nimbal::ShellProcess

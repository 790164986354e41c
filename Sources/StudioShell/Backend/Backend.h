#pragma once
// The supervisor of the one backend host process, and its HTTP client.
//
// Threads. `start`, `stop`, `request`, `isRunning` and the field readers are called on the
// main thread. `start` resolves the launch plan (the search for Node.js, which may ask the
// login shell) on the serial queue "nimbal.backend", then launches the host back on the main
// thread (so its parent-death signal is tied to the thread that lives as long as the shell).
// Every change of the supervisor's state (ready, stopping, the pending start completion, the
// line buffers, port, data folder, session) happens on the queue; pipe readers and the
// child's reaper only hand work to it. Port, data folder and session are also read from the
// main thread, under `fieldsLock_`. Every callback to the owner arrives on the main thread
// through MainQueue, always after the call that asked for it has returned.
//
// Hosts. Each launch is numbered; only the current one's lines and exit count. A start that
// timed out is retired: its later lines are only logged, it is finished off (stdin closed,
// SIGTERM, then SIGKILL to its process group) and its exit reports nothing. The host runs in
// a process group of its own, so the SIGKILL step also ends what it started.
//
// Streams. Lines are cut across read boundaries; a pending line longer than 1 MiB is dropped
// with one log line, and readers wait while more than a little is queued, so a host that
// writes without pause cannot grow the shell's memory.
//
// Exit status. A host that exits reports its exit code; one killed by a signal reports the
// signal's number (so SIGKILL gives 9, not 137 as a shell would say).
//
// HTTP. Requests run on a thread of their own with a private GMainContext and SoupSession;
// the reply body is decoded there, and the result is posted to the main thread. A reply
// whose status is outside 200 to 299 is a RequestError of kind httpStatus.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ShellPolicy/Expected.h"
#include "ShellPolicy/Json.h"
#include "StudioShell/Backend/BackendError.h"
#include "StudioShell/Backend/Handshake.h"
#include "StudioShell/Backend/RequestError.h"
#include "StudioShell/Backend/StartError.h"
#include "StudioShell/platform/SerialQueue.h"

namespace nimbal {

class Backend : public std::enable_shared_from_this<Backend> {
public:
    // What to run: the Node.js runtime with "host.js", or whatever a test puts here.
    struct LaunchPlan {
        std::string executable;
        std::vector<std::string> arguments;
        std::string workingDirectory;
        std::map<std::string, std::string> environment;
    };

    struct Options {
        double readyTimeout = 20;
        // Stop: wait after closing stdin, after SIGTERM, after SIGKILL.
        double stopGrace = 4, termGrace = 1, killGrace = 1;
        double requestTimeout = 10;
        // Replaces the search for Node.js and the application root; empty means the real one.
        std::function<Expected<LaunchPlan, BackendError>()> plan;
    };

    using StartResult = Expected<Handshake, StartError>;

    Backend();
    explicit Backend(Options options);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Launches the host (when none runs; while one runs or is being launched the start fails
    // with EBUSY). `completion` gets the handshake or the reason, exactly once, on the main
    // thread after `start` has returned.
    void start(std::function<void(StartResult)> completion);
    // Asks the host to quit (stdin closed, then SIGTERM, then SIGKILL to its process group);
    // `completion` always runs later on the main thread. A stop while the launch plan is
    // still being resolved launches nothing: the start then fails with ECANCELED.
    void stop(std::function<void()> completion);

    // A host is being launched, or there is a host process and it has not exited.
    bool isRunning() const;

    std::optional<std::int64_t> port() const;
    std::optional<std::string> dataDir() const;
    std::optional<std::string> session() const;

    // The most recent standard-error lines (at most 40), oldest first.
    std::vector<std::string> stderrLines();

    // Set by the owner before `start`; both run on the main thread.
    std::function<void(std::int32_t status, std::string tail)> onUnexpectedExit;
    std::function<void(bool generating)> onGenerating;

    // GET or POST `path` on the host; the reply body is decoded as T (T::decode) off the
    // main thread and delivered on it. Without a port it fails with cannotConnectToHost
    // before returning; a status outside 200 to 299 fails with httpStatus.
    template <class T>
    void request(const std::string& path, const std::string& method,
                 std::optional<nlohmann::json> body,
                 std::function<void(Expected<T, RequestError>)> completion);

    // What a GET with a tag gives: the record decoded with the tag the host sent for it, or,
    // when the host answered 304 Not Modified to the tag asked with, no record (nothing was
    // decoded) and that tag.
    template <class T>
    struct Tagged {
        std::optional<T> value;
        std::string tag;
    };
    // GET `path` with If-None-Match `tag` (without one, an ordinary GET); otherwise as request.
    template <class T>
    void requestUnlessUnchanged(const std::string& path, std::optional<std::string> tag,
                                std::function<void(Expected<Tagged<T>, RequestError>)> completion);

    static std::optional<std::filesystem::path> appRoot();
    static std::optional<std::filesystem::path> findNode();
    static std::optional<std::filesystem::path> bundled(const std::string& tool);

    struct Host;
    struct Inflow;
    class Http;

private:
    // Given the reply body (or the transport's error) on the HTTP thread, decodes it and
    // returns what the main thread is to run.
    struct RawReply {
        std::string body;
        // The reply's ETag, empty without one.
        std::string tag;
        // 304 to the If-None-Match sent.
        bool notModified = false;
    };
    using ReplyHandler = std::function<std::function<void()>(Expected<RawReply, RequestError>)>;
    void send(const std::string& path, const std::string& method,
              const std::optional<nlohmann::json>& body, ReplyHandler onReply,
              std::optional<std::string> ifNoneMatch = std::nullopt);
    static std::shared_ptr<Http> makeHttp(double requestTimeout);

    static Expected<LaunchPlan, BackendError> defaultPlan();
    // Main thread: the plan is known.
    void launch(Expected<LaunchPlan, BackendError> plan,
                std::function<void(StartResult)> completion);

    // On the queue.
    void ingestStdout(Host& host, const std::vector<std::uint8_t>& chunk);
    void ingestStderr(Host& host, const std::vector<std::uint8_t>& chunk);
    void stderrEnded(Host& host);
    void stderrLine(const Host& host, std::string_view line);
    void handleLine(const Host& host, const std::string& line);
    void terminated(const Host& host, std::int32_t status);
    void readyTimedOut(const std::shared_ptr<Host>& host);
    std::string tailText() const;

    Options options_;

    // Main thread.
    std::shared_ptr<Host> host_;
    bool launching_ = false;
    std::vector<std::function<void()>> stopsWhileLaunching_;

    // The queue's own.
    std::vector<std::string> stderrTail_;
    bool ready_ = false;
    bool stopping_ = false;
    std::function<void(StartResult)> onReady_;
    std::uint64_t launches_ = 0;
    // The launch whose lines and exit count; 0 once it has been retired.
    std::uint64_t current_ = 0;

    // Written on the queue, read anywhere.
    mutable std::mutex fieldsLock_;
    std::optional<std::int64_t> port_;
    std::optional<std::string> dataDir_;
    std::optional<std::string> session_;

    std::shared_ptr<Inflow> inflow_;
    std::shared_ptr<Http> http_;
    // Last, so it is destroyed (joined) first, before the fields its closures touch.
    SerialQueue queue_{"nimbal.backend"};
};

namespace BackendReply {

template <class T>
Expected<T, RequestError> decode(Expected<std::string, RequestError> reply) {
    if (!reply) return unexpected(reply.error());
    auto decoded = decodeJsonText<T>(reply.value());
    if (!decoded)
        return unexpected(RequestError{RequestError::Kind::decoding, decoded.error().reason});
    return std::move(decoded).value();
}

}  // namespace BackendReply

template <class T>
void Backend::request(const std::string& path, const std::string& method,
                      std::optional<nlohmann::json> body,
                      std::function<void(Expected<T, RequestError>)> completion) {
    auto pending =
        std::make_shared<std::function<void(Expected<T, RequestError>)>>(std::move(completion));
    send(path, method, body, [pending](Expected<RawReply, RequestError> reply) {
        auto result = std::make_shared<Expected<T, RequestError>>(
            reply ? BackendReply::decode<T>(std::move(reply.value().body))
                  : BackendReply::decode<T>(unexpected(reply.error())));
        // The completion moves into the main-thread closure, so it is also destroyed there.
        return std::function<void()>(
            [done = std::move(*pending), result] { done(std::move(*result)); });
    });
}

template <class T>
void Backend::requestUnlessUnchanged(
    const std::string& path, std::optional<std::string> tag,
    std::function<void(Expected<Tagged<T>, RequestError>)> completion) {
    auto pending = std::make_shared<std::function<void(Expected<Tagged<T>, RequestError>)>>(
        std::move(completion));
    auto onReply = [pending](Expected<RawReply, RequestError> reply) {
        std::shared_ptr<Expected<Tagged<T>, RequestError>> result;
        if (!reply) {
            result = std::make_shared<Expected<Tagged<T>, RequestError>>(unexpected(reply.error()));
        } else if (reply.value().notModified) {
            result = std::make_shared<Expected<Tagged<T>, RequestError>>(
                Tagged<T>{std::nullopt, std::move(reply.value().tag)});
        } else {
            auto decoded = BackendReply::decode<T>(std::move(reply.value().body));
            if (decoded)
                result = std::make_shared<Expected<Tagged<T>, RequestError>>(
                    Tagged<T>{std::move(decoded).value(), std::move(reply.value().tag)});
            else
                result = std::make_shared<Expected<Tagged<T>, RequestError>>(
                    unexpected(decoded.error()));
        }
        return std::function<void()>(
            [done = std::move(*pending), result] { done(std::move(*result)); });
    };
    send(path, "GET", std::nullopt, std::move(onReply), std::move(tag));
}

}  // namespace nimbal

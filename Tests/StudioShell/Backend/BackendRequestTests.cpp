/*
 * Sends requests through Backend::request to a live host process and checks what each outcome
 * becomes: a decoded record, or a RequestError whose kind tells time-out, transport, HTTP status,
 * decoding and missing port apart. A test starts a host in a chosen mode with readyHost, then
 * sends through requestAndWait, which runs the main loop until the callback has fired and hands
 * its result back as a plain value. Tests that need several requests in flight, or an answer
 * before request returns, call Backend::request directly. Completions are expected on the main
 * thread, so the tests must run there too.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "StudioShell/Backend/Ack.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Harness/BackendHarness.h"
#include "Support/TestSupport.h"

using namespace nimbal;
using namespace std::chrono_literals;
using test::hostOptions;

namespace {

// What the fixture host's /echo saw of the request.
struct Echo {
    std::string method;
    std::optional<std::string> token;
    std::optional<std::string> contentType;
    std::string body;

    // A reply without method or body fails to decode, which makes this record useful for checking
    // wrong shapes. An absent token or contentType leaves its optional empty, so a test can tell
    // that the header was not sent.
    static Decoded<Echo> decode(const nlohmann::json& json) {
        Json::StrictReader r(json, "Echo");
        Echo e;
        r.required("method", e.method);
        r.optional("token", e.token);
        r.optional("contentType", e.contentType);
        r.required("body", e.body);
        return r.finish(std::move(e));
    }
};

// The static is set by whichever thread calls first, so that call must come from the main thread.
// Were the first call made inside a callback, the thread check there would compare a thread with
// itself and pass anywhere.
std::thread::id mainThread() {
    static const std::thread::id id = std::this_thread::get_id();
    return id;
}

// The 15 s wait outlasts the request time-outs used here (0.5, 2 and 10 s), so a request that
// times out still delivers its own error. The call count catches a completion delivered twice
// within the wait.
template <class T>
Expected<T, RequestError> requestAndWait(Backend& backend, const std::string& path,
                                         const std::string& method,
                                         std::optional<nlohmann::json> body = std::nullopt) {
    std::optional<Expected<T, RequestError>> result;
    int calls = 0;
    backend.request<T>(path, method, std::move(body), [&](Expected<T, RequestError> r) {
        ++calls;
        EXPECT_EQ(std::this_thread::get_id(), mainThread());
        result = std::move(r);
    });
    EXPECT_FALSE(result.has_value()) << "a sent request completes later, on the main loop";
    EXPECT_TRUE(test::runMainLoopUntil([&] { return result.has_value(); }, 15s));
    EXPECT_EQ(calls, 1);
    // The failed wait is already recorded; this error only keeps the empty optional from being
    // dereferenced and gives the caller something to report.
    if (!result) return unexpected(RequestError{RequestError::Kind::transport, "no reply"});
    return std::move(*result);
}

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void, so the backend is
// returned even if the start failed. The time-out is in seconds and has to be in the options
// before the Backend is built from them.
std::shared_ptr<Backend> readyHost(std::vector<std::string> args, double requestTimeout = 10) {
    mainThread();
    auto options = hostOptions(std::move(args));
    options.requestTimeout = requestTimeout;
    auto backend = std::make_shared<Backend>(options);
    auto started = test::startAndWait(*backend);
    EXPECT_TRUE(started.hasValue()) << (started ? "" : started.error().description());
    return backend;
}

}  // namespace

TEST(BackendRequest, SendsMethodTokenAndJsonBody) {
    auto backend = readyHost({"http", "tok-1"});
    ASSERT_TRUE(backend->port().has_value());
    struct Case {
        const char* method;
        std::optional<nlohmann::json> body;
        std::optional<std::string> contentType;
        std::string sent;
    };
    // An empty object is still a body and goes out as {} with a content type, while nullopt sends
    // neither. The last case gives id before gpuMode but expects gpuMode first, because
    // nlohmann::json keeps object keys sorted.
    const Case cases[] = {
        {"GET", std::nullopt, std::nullopt, ""},
        {"POST", nlohmann::json::object(), "application/json", "{}"},
        {"POST", nlohmann::json{{"id", "m-1"}, {"gpuMode", "auto"}}, "application/json",
         R"({"gpuMode":"auto","id":"m-1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + std::string(" ") + c.sent);
        auto echo = requestAndWait<Echo>(*backend, "/echo", c.method, c.body);
        ASSERT_TRUE(echo.hasValue()) << echo.error().description;
        EXPECT_EQ(echo->method, c.method);
        EXPECT_EQ(echo->token, "tok-1");
        EXPECT_EQ(echo->contentType, c.contentType);
        EXPECT_EQ(echo->body, c.sent);
    }
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(BackendRequest, NoTokenHeaderWithoutASession) {
    auto backend = readyHost({"http"});
    EXPECT_EQ(backend->session(), std::nullopt);
    auto echo = requestAndWait<Echo>(*backend, "/echo", "GET");
    ASSERT_TRUE(echo.hasValue()) << echo.error().description;
    EXPECT_EQ(echo->token, std::nullopt);
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(BackendRequest, BodiesThatAreNotTheRecordAreDecodingErrors) {
    auto backend = readyHost({"http"});
    struct Case {
        const char* path;
        bool ok;
    };
    // Ack takes any JSON value, but an empty body or a page is not JSON.
    const Case cases[] = {{"/echo", true}, {"/object", true}, {"/empty", false}, {"/text", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto ack = requestAndWait<Ack>(*backend, c.path, "POST", nlohmann::json::object());
        EXPECT_EQ(ack.hasValue(), c.ok);
        // The second condition keeps error() from being called on a success, which the line above
        // has already reported as a failure.
        if (!c.ok && !ack) {
            EXPECT_EQ(ack.error().kind, RequestError::Kind::decoding);
        }
    }
    // The same /object reply was accepted as an Ack, so it is valid JSON; only the record asked
    // for makes it an error.
    auto wrongShape = requestAndWait<Echo>(*backend, "/object", "GET");
    ASSERT_FALSE(wrongShape.hasValue());
    EXPECT_EQ(wrongShape.error().kind, RequestError::Kind::decoding);
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(BackendRequest, StatusOutsideTwoHundredsIsAnErrorWithTheHostsText) {
    auto backend = readyHost({"http"});
    struct Case {
        const char* path;
        std::optional<int> status;  // absent: a success
        // Also absent for the error replies that yield no text, such as 503 with an object or 502
        // with plain text. The description must then still contain the status number.
        std::optional<std::string> errorText;
    };
    // Every JSON body here is also a good echo record: the status alone decides.
    const Case cases[] = {
        {"/fail/201/json", std::nullopt, std::nullopt},
        {"/fail/299/json", std::nullopt, std::nullopt},
        {"/fail/500/json", 500, "failed with 500"},
        {"/fail/409/json", 409, "failed with 409"},
        {"/fail/503/object", 503, std::nullopt},
        {"/fail/502/text", 502, std::nullopt},
        {"/nowhere", 404, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(method);
            auto echo = requestAndWait<Echo>(*backend, c.path, method,
                                             std::string(method) == "POST"
                                                 ? std::optional(nlohmann::json::object())
                                                 : std::nullopt);
            if (!c.status) {
                ASSERT_TRUE(echo.hasValue()) << echo.error().description;
                // The method is echoed from the request, so a match shows that the reply was
                // decoded and belongs to this round of the loop.
                EXPECT_EQ(echo->method, method);
                continue;
            }
            ASSERT_FALSE(echo.hasValue());
            EXPECT_EQ(echo.error().kind, RequestError::Kind::httpStatus);
            EXPECT_EQ(echo.error().status, c.status);
            EXPECT_EQ(echo.error().errorText, c.errorText);
            EXPECT_NE(echo.error().description.find(std::to_string(*c.status)), std::string::npos);
            if (c.errorText) {
                EXPECT_NE(echo.error().description.find(*c.errorText), std::string::npos);
            }
        }
    }
    // Ack takes any JSON, but not from an error reply.
    auto ack = requestAndWait<Ack>(*backend, "/fail/500/json", "POST", nlohmann::json::object());
    ASSERT_FALSE(ack.hasValue());
    EXPECT_EQ(ack.error().kind, RequestError::Kind::httpStatus);
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(BackendRequest, ServerThatNeverAnswersTimesOut) {
    auto backend = readyHost({"http"}, 0.5);
    auto began = std::chrono::steady_clock::now();
    auto reply = requestAndWait<Ack>(*backend, "/hang", "GET");
    ASSERT_FALSE(reply.hasValue());
    EXPECT_EQ(reply.error().kind, RequestError::Kind::timedOut);
    // The clock starts before the request is sent, and 450 ms leaves 50 ms of slack below the 0.5
    // s time-out. An error that came at once would fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 450ms);
    // Other requests are unaffected.
    EXPECT_TRUE(requestAndWait<Ack>(*backend, "/echo", "GET").hasValue());
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(BackendRequest, RequestsWaitingOnTheHostDoNotHoldUpOthers) {
    // The status menu sends three reads at once; none may wait for another's connection.
    auto backend = readyHost({"http"}, 2);
    // Sized once and never grown, because each callback holds a reference to its element and a
    // reallocation would leave it dangling.
    std::vector<std::optional<Expected<Ack, RequestError>>> hangs(3);
    for (auto& hang : hangs) {
        backend->request<Ack>("/hang", "GET", std::nullopt,
                              [&hang](Expected<Ack, RequestError> r) { hang = std::move(r); });
    }
    auto began = std::chrono::steady_clock::now();
    auto echo = requestAndWait<Echo>(*backend, "/echo", "GET");
    ASSERT_TRUE(echo.hasValue()) << echo.error().description;
    // Had the echo waited behind a hanging request, it could only have come after about 2 s, when
    // that request timed out. The 1.5 s limit lies below that.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
    // The hangs must still be open here, or the echo would not have overtaken anything.
    for (const auto& hang : hangs) EXPECT_FALSE(hang.has_value());
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            return std::all_of(hangs.begin(), hangs.end(), [](auto& h) { return h.has_value(); });
        },
        10s));
    for (const auto& hang : hangs) {
        ASSERT_FALSE(hang->hasValue());
        EXPECT_EQ(hang->error().kind, RequestError::Kind::timedOut);
    }
    EXPECT_TRUE(test::stopAndWait(*backend));
}

TEST(BackendRequest, RefusedConnectionIsATransportError) {
    // Bound for the test's life but never listening: connections are refused, and no other
    // test can take the port meanwhile.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    // The zeroed port lets the kernel pick a free one at bind; getsockname then reads back which
    // one it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The host announces the port it is given as its own, so the backend has a port and does try
    // to connect. That is why the error is transport and not cannotConnectToHost.
    auto backend = readyHost({"deadPort", std::to_string(ntohs(address.sin_port))});
    EXPECT_EQ(backend->port(), ntohs(address.sin_port));
    auto reply = requestAndWait<Ack>(*backend, "/api/state", "GET");
    ASSERT_FALSE(reply.hasValue());
    EXPECT_EQ(reply.error().kind, RequestError::Kind::transport);
    EXPECT_TRUE(test::stopAndWait(*backend));
    ::close(held);
}

TEST(BackendRequest, WithoutAPortEveryRequestFailsBeforeItReturns) {
    // requestAndWait does not fit here, as it expects the result to be missing when request
    // returns. Without a port the callback runs inside the call, and no main loop is needed.
    auto expectImmediateFailure = [](Backend& backend) {
        std::optional<Expected<Ack, RequestError>> result;
        backend.request<Ack>("/api/state", "GET", std::nullopt,
                             [&](Expected<Ack, RequestError> r) { result = std::move(r); });
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->hasValue());
        EXPECT_EQ(result->error().kind, RequestError::Kind::cannotConnectToHost);
    };
    auto idle = std::make_shared<Backend>(hostOptions({"http"}));
    expectImmediateFailure(*idle);

    auto backend = readyHost({"http", "tok"});
    bool died = false;
    backend->onUnexpectedExit = [&](std::int32_t, std::string) { died = true; };
    auto last = requestAndWait<Ack>(*backend, "/die", "POST", nlohmann::json::object());
    EXPECT_FALSE(last.hasValue()) << "the host died before answering";
    // The failed reply may arrive before the exit has been noticed, so the test waits for the exit
    // report before it relies on the port being gone.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return died; }, 15s));
    expectImmediateFailure(*backend);
    // The second call shows that a failed request leaves the backend in the same state.
    expectImmediateFailure(*backend);
}

TEST(BackendRequest, PendingRequestsCompleteWhenTheBackendGoes) {
    auto backend = readyHost({"http"});
    std::optional<Expected<Ack, RequestError>> result;
    backend->request<Ack>("/hang", "GET", std::nullopt,
                          [&](Expected<Ack, RequestError> r) { result = std::move(r); });
    // The host has the request before the backend goes.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            auto lines = backend->stderrLines();
            return std::find(lines.begin(), lines.end(), "hanging") != lines.end();
        },
        15s));
    // Read before the reset, while the host is sure to be there to be found.
    auto host = test::hostPid();
    // This drops the test's only reference to the backend. The callback captures just the result,
    // so it can still be delivered afterwards.
    backend.reset();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return result.has_value(); }, 15s));
    ASSERT_FALSE(result->hasValue());
    EXPECT_EQ(result->error().kind, RequestError::Kind::transport);
    // With the backend gone there is nothing left to call stopAndWait on, so a remaining host is
    // ended directly.
    if (host) ::kill(*host, SIGKILL);
}

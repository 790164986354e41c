// The HTTP client of Backend. One thread per Backend runs a private GMainContext with its
// own SoupSession (a libsoup 3 session belongs to the context it was made on). The main
// thread only forms the address and the body; the HTTP thread sends, waits, decodes the
// reply through the caller's handler and posts the result to the main thread, so several
// requests may be in flight and complete in the order their replies end.
#include <glib.h>
#include <libsoup/soup.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "GLibBase/GObjectPtr.h"
#include "GLibBase/MainThread.h"
#include "ShellPolicy/PagePolicy.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/platform/MainQueue.h"

namespace nimbal {

namespace {

// unique_ptr never calls its deleter on null, so these three deleters need no null check of their
// own.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct BytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
struct UriUnref {
    void operator()(GUri* u) const { g_uri_unref(u); }
};

// Goes through a variadic call into an integer property, so the type has to stay int.
constexpr int kConnectionsPerHost = 6;

// The one answer for every request that cannot even be formed: no port, an address that does not
// parse, or one libsoup refuses.
RequestError cannotConnect() {
    return {RequestError::Kind::cannotConnectToHost, "Could not connect to the server."};
}

}  // namespace

class Backend::Http {
public:
    // A request as plain values, with no GLib objects, so it can be built on the main thread and
    // handed over whole. When json is true and body is empty, only the content type is sent.
    struct Outgoing {
        std::string url;
        std::string method;
        std::optional<std::string> token;
        bool json = false;
        std::optional<std::string> body;
        std::optional<std::string> ifNoneMatch;
    };

    // The timeout is in seconds and covers a whole request. The thread starts in the body, not in
    // the initialiser list, because run() uses the mutex, the condition variable and started_,
    // which are declared after thread_ and must exist first.
    explicit Http(double timeout)
        : timeout_(timeout),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        startedCv_.wait(lock, [&] { return started_; });
    }

    // Must run on another thread than the HTTP thread, since a thread cannot join itself. It
    // blocks until the last request in flight has gone through finished().
    ~Http() {
        // Pending requests end as cancelled, so each completion still runs exactly once.
        MainQueue::postTo(context_, [this] {
            closing_ = true;
            for (InFlight* f : inFlight_) g_cancellable_cancel(f->cancellable.get());
            // With nothing in flight no finished() will come to stop the loop, so it is stopped
            // here; otherwise the last finished() does it.
            if (inFlight_.empty()) g_main_loop_quit(loop_);
        });
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    void submit(Outgoing outgoing, ReplyHandler onReply) {
        // Holding the request through a shared pointer keeps the lambda copyable, whatever the
        // handler captures.
        auto shared = std::make_shared<std::pair<Outgoing, ReplyHandler>>(std::move(outgoing),
                                                                          std::move(onReply));
        MainQueue::postTo(context_, [this, shared] {
            begin(std::move(shared->first), std::move(shared->second));
        });
    }

private:
    // One request between begin() and finished(). The raw http pointer stays valid because the
    // destructor of Http waits for the thread to end.
    struct InFlight {
        Http* http = nullptr;
        GObjectPtr<SoupMessage> message;
        GObjectPtr<GCancellable> cancellable;
        // Holds its own reference, so the pointer is still good after the timer has fired and left
        // the context.
        GSource* timer = nullptr;
        bool timedOut = false;
        bool conditional = false;
        ReplyHandler onReply;

        InFlight() = default;
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        // Destroying the source detaches it, so the callback cannot run later on a freed InFlight.
        // Doing so after it has fired is harmless.
        ~InFlight() {
            if (timer) {
                g_source_destroy(timer);
                g_source_unref(timer);
            }
        }
    };

    void run() {
        // Has to come before the session is made: the session and its asynchronous calls take the
        // thread-default context of that moment.
        g_main_context_push_thread_default(context_);
        // Requests are independent: libsoup's default of two connections per host would queue
        // a third behind two slow replies, so allow as many as a desktop HTTP stack does.
        session_ = GObjectPtr<SoupSession>::adopt(
            soup_session_new_with_options("max-conns-per-host", kConnectionsPerHost, nullptr));
        // Only loopback is ever asked: no proxy may see the session token.
        soup_session_set_proxy_resolver(session_.get(), nullptr);
        {
            std::lock_guard<std::mutex> g(mutex_);
            started_ = true;
            startedCv_.notify_all();
        }
        g_main_loop_run(loop_);
        // Released on the thread that made it, then the context is drained without blocking, so
        // callbacks left by the teardown still run before the context is popped.
        session_.reset();
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    // onReply runs here on the HTTP thread; what it returns is the completion, and only that is
    // posted to the main thread.
    void fail(ReplyHandler& onReply, RequestError error) {
        MainQueue::post(onReply(unexpected(std::move(error))));
    }

    void begin(Outgoing outgoing, ReplyHandler onReply) {
        if (closing_)
            return fail(onReply, {RequestError::Kind::transport, "The client is closing."});
        SoupMessage* raw = soup_message_new(outgoing.method.c_str(), outgoing.url.c_str());
        if (!raw) return fail(onReply, cannotConnect());

        auto flight = std::make_unique<InFlight>();
        flight->http = this;
        flight->message = GObjectPtr<SoupMessage>::adopt(raw);
        flight->cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
        flight->onReply = std::move(onReply);

        SoupMessageHeaders* headers = soup_message_get_request_headers(raw);
        if (outgoing.token)
            soup_message_headers_replace(headers, "x-session-token", outgoing.token->c_str());
        if (outgoing.ifNoneMatch)
            soup_message_headers_replace(headers, "If-None-Match", outgoing.ifNoneMatch->c_str());
        flight->conditional = outgoing.ifNoneMatch.has_value();
        if (outgoing.json) {
            if (outgoing.body) {
                // g_bytes_new copies the text and the message takes its own reference, so ours is
                // dropped right away.
                GBytes* bytes = g_bytes_new(outgoing.body->data(), outgoing.body->size());
                soup_message_set_request_body_from_bytes(raw, "application/json", bytes);
                g_bytes_unref(bytes);
            } else {
                soup_message_headers_replace(headers, "content-type", "application/json");
            }
        }

        // A negative timeout becomes 0 and fires as soon as the loop turns; 2.5 seconds becomes
        // 2500.
        auto ms = static_cast<guint>(std::max(0.0, timeout_ * 1000.0));
        flight->timer = g_timeout_source_new(ms);
        g_source_set_callback(
            flight->timer,
            [](gpointer data) -> gboolean {
                auto* f = static_cast<InFlight*>(data);
                // Set before cancelling, because the operation then ends with a plain "cancelled"
                // error and finished() needs the flag to report a timeout.
                f->timedOut = true;
                g_cancellable_cancel(f->cancellable.get());
                return G_SOURCE_REMOVE;
            },
            flight.get(), nullptr);
        g_source_attach(flight->timer, context_);

        // From here the request belongs to the pending call: finished() takes it back, and
        // inFlight_ only lets the destructor find it to cancel it.
        InFlight* f = flight.release();
        inFlight_.insert(f);
        soup_session_send_and_read_async(session_.get(), raw, G_PRIORITY_DEFAULT,
                                         f->cancellable.get(), &Http::finished, f);
    }

    // GIO calls this once per request, whether it succeeded, failed or was cancelled, so the
    // InFlight is freed exactly once and the handler runs exactly once.
    static void finished(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<InFlight> f(static_cast<InFlight*>(data));
        Http* http = f->http;
        GError* rawError = nullptr;
        std::unique_ptr<GBytes, BytesUnref> bytes(
            soup_session_send_and_read_finish(SOUP_SESSION(source), result, &rawError));
        std::unique_ptr<GError, ErrorFree> error(rawError);

        // A placeholder only: each branch below assigns the real result.
        Expected<RawReply, RequestError> reply = RawReply{};
        if (error) {
            bool timedOut =
                f->timedOut || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            reply = unexpected(RequestError{
                timedOut ? RequestError::Kind::timedOut : RequestError::Kind::transport,
                timedOut ? std::string("The request timed out.") : std::string(error->message)});
        } else {
            std::string body;
            if (bytes) {
                gsize size = 0;
                const auto* p = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
                // An empty GBytes may give a null pointer, which must not reach assign().
                body.assign(p ? p : "", size);
            }
            // An error page is an error even when its body happens to decode as the record.
            const auto status = static_cast<int>(soup_message_get_status(f->message.get()));
            const char* tag = soup_message_headers_get_one(
                soup_message_get_response_headers(f->message.get()), "ETag");
            // A 304 counts as success only when we sent If-None-Match: then it gives an empty body
            // marked as unchanged. Without that header the caller has nothing to fall back on, so
            // it is an error like a 404. A missing ETag becomes an empty tag.
            if ((status >= 200 && status <= 299) || (status == 304 && f->conditional))
                reply = RawReply{std::move(body), tag ? tag : "", status == 304};
            else
                reply = unexpected(RequestError::fromStatus(status, body));
        }
        // Decoding happens here, off the main thread.
        MainQueue::post(f->onReply(std::move(reply)));

        // The order matters: erase needs the pointer before reset() frees it, and the message and
        // timer are released before the loop may be told to quit.
        http->inFlight_.erase(f.get());
        f.reset();
        if (http->closing_ && http->inFlight_.empty()) g_main_loop_quit(http->loop_);
    }

    double timeout_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable startedCv_;
    bool started_ = false;

    // The HTTP thread's own.
    GObjectPtr<SoupSession> session_;
    std::set<InFlight*> inFlight_;
    bool closing_ = false;
};

std::shared_ptr<Backend::Http> Backend::makeHttp(double requestTimeout) {
    return std::make_shared<Http>(requestTimeout);
}

// Main thread only. The handler is used once on every path; the early failures run both it and its
// completion before send() returns, so a caller must be ready for an answer during the call.
void Backend::send(const std::string& path, const std::string& method,
                   const std::optional<nlohmann::json>& body, ReplyHandler onReply,
                   std::optional<std::string> ifNoneMatch) {
    assertMainThread();
    auto p = port();
    if (!p) {
        onReply(unexpected(cannotConnect()))();
        return;
    }
    Http::Outgoing outgoing;
    outgoing.url = PagePolicy::loopbackAddress(*p, path);
    // Parsed only to reject a malformed address early; the result itself is not used.
    std::unique_ptr<GUri, UriUnref> uri(
        g_uri_parse(outgoing.url.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri) {
        onReply(unexpected(cannotConnect()))();
        return;
    }
    outgoing.method = method;
    outgoing.token = session();
    outgoing.ifNoneMatch = std::move(ifNoneMatch);
    if (body) {
        outgoing.json = true;
        try {
            outgoing.body = body->dump();
        } catch (const nlohmann::json::exception&) {
            // Not serialisable (invalid UTF-8 in a string): sent without a body.
        }
    }
    http_->submit(std::move(outgoing), std::move(onReply));
}

}  // namespace nimbal

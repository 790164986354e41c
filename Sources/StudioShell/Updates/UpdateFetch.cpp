/*
 * Runs one HTTP request at a time on the main loop, either collecting text or writing a file.
 * startJob sends the request, onSent checks the answer and opens the file, then readNext and
 * onRead take turns until the stream ends or something fails. They share one Job, and each pending
 * asynchronous call holds its own reference to it, so a Job can outlive the UpdateFetch that
 * started it. An ending sets the Job's dropped flag before it calls the completion, which keeps
 * completions to one at most and silences callbacks that arrive after a cancel.
 */
#include "StudioShell/Updates/UpdateFetch.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "GLibBase/MainThread.h"
#include "StudioShell/platform/MainQueue.h"
#include "Updater/UpdateAddress.h"

namespace nimbal {

namespace {

constexpr gsize kChunk = 64 * 1024;
constexpr const char* kRedirectRefused =
    "The update server sent the request to an address updates may not come from.";

bool isPlainHttp(const std::string& address) {
    return g_ascii_strncasecmp(address.c_str(), "http:", 5) == 0;
}

}  // namespace

struct UpdateFetch::Job {
    GObjectPtr<SoupSession> session;
    GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GInputStream> stream;
    // Declared after message, so it is destroyed first, while the Job still holds the message.
    SignalConnection restarted;
    std::vector<char> buffer = std::vector<char>(kChunk);
    bool dropped = false;  // cancelled by the owner, or reported: report nothing (more)
    // A redirect to an address updates may not come from stopped it: report that, unless the
    // owner cancelled too. Its own flag, so it never undoes the owner's.
    bool redirectedAway = false;
    bool toFile = false;
    // Text mode.
    std::string text;
    std::size_t maxBytes = 0;
    std::function<void(Expected<std::string, std::string>)> textDone;
    // File mode.
    std::filesystem::path file;
    // -1 means no open file. Whoever closes it resets it, or the destructor would close a number
    // that may by then belong to another descriptor.
    int fd = -1;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    Progress progress;
    Done fileDone;

    ~Job() {
        if (fd >= 0) ::close(fd);
    }

    // Marks the job as ended before reporting, so a completion that cancels or starts another
    // fetch finds nothing left to stop. In file mode the partial file is gone before the
    // completion runs.
    void fail(const std::string& sentence) {
        if (dropped) return;
        dropped = true;
        if (toFile) {
            if (fd >= 0) ::close(fd);
            fd = -1;
            std::error_code ec;
            std::filesystem::remove(file, ec);
            if (fileDone) fileDone(sentence);
        } else if (textDone) {
            textDone(unexpected(sentence));
        }
    }
};

UpdateFetch::UpdateFetch() {
    assertMainThread();
}

UpdateFetch::~UpdateFetch() {
    cancel();
}

bool UpdateFetch::busy() const {
    assertMainThread();
    return job_ && !job_->dropped;
}

void UpdateFetch::cancel() {
    assertMainThread();
    if (!job_) return;
    auto job = std::move(job_);
    // A job that already ended has dropped set, so cancelling it, or starting the next one, leaves
    // a finished download on disk. Only an interrupted download loses its file.
    const bool wasRunning = !job->dropped;
    job->dropped = true;
    g_cancellable_cancel(job->cancellable.get());
    if (wasRunning && job->toFile) {
        if (job->fd >= 0) ::close(job->fd);
        job->fd = -1;
        std::error_code ec;
        std::filesystem::remove(job->file, ec);
    }
}

namespace {

using JobRef = std::shared_ptr<UpdateFetch::Job>;

void readNext(const JobRef& job);

void finishFile(const JobRef& job) {
    // Too many bytes were already refused in onRead, so a difference here means too few: 900
    // received of 1000 expected is a cut-off download.
    if (job->received != job->expected) {
        job->fail("The download was cut off before it was complete.");
        return;
    }
    // A successful write may have reached only the page cache. Syncing first lets a late disk
    // error turn into a failure instead of a reported success.
    const bool synced = ::fsync(job->fd) == 0;
    ::close(job->fd);
    job->fd = -1;
    if (!synced) {
        job->fail("The update could not be saved: " + std::string(std::strerror(errno)) + ".");
        return;
    }
    job->dropped = true;
    if (job->fileDone) job->fileDone(std::nullopt);
}

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the reference readNext allocated, so each return path frees it. It also keeps the
    // job alive if a completion or progress callback destroys the UpdateFetch.
    std::unique_ptr<JobRef> ref(static_cast<JobRef*>(data));
    const JobRef& job = *ref;
    GError* error = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (job->dropped) {
        g_clear_error(&error);
        return;
    }
    // The refused redirect cancelled the request, so the error here would only say that. This
    // check must come before the general error handling to give the real reason.
    if (job->redirectedAway) {
        g_clear_error(&error);
        job->fail(kRedirectRefused);
        return;
    }
    if (n < 0) {
        const std::string why = error->message;
        g_clear_error(&error);
        if (job->toFile && job->received < job->expected)
            job->fail("The download was cut off before it was complete.");
        else
            job->fail("The update could not be downloaded: " + why + ".");
        return;
    }
    if (n == 0) {
        if (job->toFile) {
            finishFile(job);
        } else {
            job->dropped = true;
            if (job->textDone) job->textDone(std::move(job->text));
        }
        return;
    }
    const auto got = static_cast<std::size_t>(n);
    if (job->toFile) {
        // Checked before writing, so the file never grows past the expected length. With 100000
        // expected and 65536 received, a read of 40000 would make 105536 and is refused.
        if (job->received + got > job->expected) {
            job->fail("The download is larger than the update feed says.");
            return;
        }
        // A write may take only part of the data: if 40000 of 65536 bytes go out, the next round
        // starts at 40000 with 25536 left. An interrupted call is simply repeated.
        for (std::size_t off = 0; off < got;) {
            const ssize_t w = ::write(job->fd, job->buffer.data() + off, got - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                job->fail("The update could not be saved: " + std::string(std::strerror(errno)) +
                          ".");
                return;
            }
            off += static_cast<std::size_t>(w);
        }
        job->received += got;
        if (job->progress) job->progress(job->received, job->expected);
    } else {
        // The limit itself is allowed: with maxBytes 100000 and 65536 held, 34464 more bytes fit
        // and 34465 do not.
        if (job->text.size() + got > job->maxBytes) {
            job->fail("The update feed is too large.");
            return;
        }
        job->text.append(job->buffer.data(), got);
    }
    // The progress callback above may have cancelled the job, so the flag is read again before
    // another read starts.
    if (!job->dropped) readNext(job);
}

void readNext(const JobRef& job) {
    g_input_stream_read_async(job->stream.get(), job->buffer.data(), job->buffer.size(),
                              G_PRIORITY_DEFAULT, job->cancellable.get(), onRead, new JobRef(job));
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<JobRef> ref(static_cast<JobRef*>(data));
    const JobRef& job = *ref;
    GError* error = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    // Adopted before any check, so the early returns below cannot leak the stream.
    if (stream) job->stream = GObjectPtr<GInputStream>::adopt(stream);
    if (job->dropped) {
        g_clear_error(&error);
        return;
    }
    if (job->redirectedAway) {
        g_clear_error(&error);
        job->fail(kRedirectRefused);
        return;
    }
    if (!stream) {
        const std::string why = error ? error->message : "no answer";
        g_clear_error(&error);
        job->fail("The update server could not be reached: " + why + ".");
        return;
    }
    SoupMessage* message = job->message.get();
    const guint status = soup_message_get_status(message);
    // An HTTP error such as 404 still delivers a stream and no GError, so the status needs its own
    // check or the error page would be taken for the content.
    if (status != SOUP_STATUS_OK) {
        const char* reason = soup_message_get_reason_phrase(message);
        job->fail("The update server answered " + std::to_string(status) +
                  (reason && *reason ? " " + std::string(reason) : std::string()) + ".");
        return;
    }
    if (job->toFile) {
        SoupMessageHeaders* headers = soup_message_get_response_headers(message);
        // Refuses a wrong size before anything is written. An answer without a declared length,
        // such as a chunked one, passes here and is measured by the byte counts in onRead and
        // finishFile.
        if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
            static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) !=
                job->expected) {
            job->fail("The download is not the size the update feed says.");
            return;
        }
        std::error_code ec;
        // O_EXCL makes the open fail if anything, even a symbolic link, exists at the path, so a
        // leftover from an earlier attempt has to go first.
        std::filesystem::remove(job->file, ec);
        job->fd = ::open(job->file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (job->fd < 0) {
            job->fail("The update could not be saved: " + std::string(std::strerror(errno)) + ".");
            return;
        }
        if (job->progress) job->progress(0, job->expected);
    }
    readNext(job);
}

}  // namespace

// Fills the slot before anything can fail, so busy and cancel also cover a refused address.
// Refusals are posted to the main queue, not reported from inside the caller's fetchText or
// download call.
static JobRef startJob(const std::string& address, const JobRef& job,
                       std::shared_ptr<UpdateFetch::Job>& slot) {
    slot = job;
    if (!Updater::isAllowedUpdateAddress(address)) {
        MainQueue::post([job] { job->fail("Updates may only come from an https address."); });
        return job;
    }
    SoupMessage* message = soup_message_new("GET", address.c_str());
    if (!message) {
        MainQueue::post([job] { job->fail("The update address is not valid."); });
        return job;
    }
    job->message = GObjectPtr<SoupMessage>::adopt(message);
    // Both values are seconds. The first limits a single stalled socket operation, not the whole
    // transfer, so a long download may take more than a minute.
    job->session = GObjectPtr<SoupSession>::adopt(
        soup_session_new_with_options("timeout", 60u, "idle-timeout", 60u, nullptr));
    // Plain http is only ever the loopback address: never through a proxy.
    if (isPlainHttp(address)) soup_session_set_proxy_resolver(job->session.get(), nullptr);
    // A redirect must lead to an allowed address too, checked before it is followed.
    std::weak_ptr<UpdateFetch::Job> weak = job;
    // The job owns the message, so a strong reference in the message's handler would form a cycle
    // that is never freed. The closure's destroy function below deletes this holder.
    auto* holder = new std::weak_ptr<UpdateFetch::Job>(weak);
    const gulong id = g_signal_connect_data(
        message, "restarted", G_CALLBACK(+[](SoupMessage* m, gpointer data) {
            auto strong = static_cast<std::weak_ptr<UpdateFetch::Job>*>(data)->lock();
            if (!strong) return;
            char* uri = g_uri_to_string(soup_message_get_uri(m));
            const bool allowed = uri && Updater::isAllowedUpdateAddress(uri);
            g_free(uri);
            if (!allowed && !strong->dropped) {
                // Set before cancelling, so whichever of onSent or onRead receives the cancelled
                // result reports the refused redirect.
                strong->redirectedAway = true;
                g_cancellable_cancel(strong->cancellable.get());
            }
        }),
        holder,
        +[](gpointer data, GClosure*) {
            delete static_cast<std::weak_ptr<UpdateFetch::Job>*>(data);
        },
        GConnectFlags(0));
    job->restarted = SignalConnection(message, id);
    soup_session_send_async(job->session.get(), message, G_PRIORITY_DEFAULT, job->cancellable.get(),
                            onSent, new JobRef(job));
    return job;
}

void UpdateFetch::fetchText(const std::string& address, std::size_t maxBytes,
                            std::function<void(Expected<std::string, std::string>)> done) {
    assertMainThread();
    cancel();
    auto job = std::make_shared<Job>();
    job->maxBytes = maxBytes;
    job->textDone = std::move(done);
    startJob(address, job, job_);
}

void UpdateFetch::download(const std::string& address, std::uint64_t length,
                           const std::filesystem::path& file, Progress progress, Done done) {
    assertMainThread();
    cancel();
    auto job = std::make_shared<Job>();
    job->toFile = true;
    job->file = file;
    job->expected = length;
    job->progress = std::move(progress);
    job->fileDone = std::move(done);
    startJob(address, job, job_);
}

}  // namespace nimbal

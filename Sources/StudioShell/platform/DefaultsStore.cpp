/*
 * Keeps one domain's settings in memory as JSON and mirrors them to a file in the domain's folder.
 * The constructor loads the file once; after that the getters answer from values_ on the main
 * thread. A change updates values_ and calls save(), which leaves a copy in pending_ for
 * writePending() to write on a serial queue, so callers do not wait for the disk. pending_ and
 * writeQueued_ are shared between the two threads under pendingMutex_, while flush() waits for the
 * queue to drain.
 */
#include "StudioShell/platform/DefaultsStore.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "GLibBase/MainThread.h"
#include "StudioShell/platform/AtomicWrite.h"
#include "StudioShell/platform/ReadWholeFile.h"
#include "StudioShell/platform/SystemLog.h"
#include "StudioShell/platform/XdgFolders.h"

namespace nimbal {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kFileName = "defaults.json";
constexpr const char* kDataKey = "$data";

std::string base64(const json::binary_t& bytes) {
    std::unique_ptr<gchar, decltype(&g_free)> text(g_base64_encode(bytes.data(), bytes.size()),
                                                   g_free);
    return text.get();
}

// GLib's decoder skips what is not base64, so only whole quads of the alphabet, padded at
// the end alone, count as bytes; any other "$data" stays the object it is.
bool isBase64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    // "TQ==" has two pads, so only "TQ" is checked. "T===" also counts two, which leaves "T=" and
    // fails on the '='.
    const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    return std::all_of(text.begin(), text.end() - pad,
                       [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '/'; });
}

std::optional<std::vector<uint8_t>> unbase64(const std::string& text) {
    if (!isBase64(text)) return std::nullopt;
    gsize size = 0;
    std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(text.c_str(), &size), g_free);
    return std::vector<uint8_t>(bytes.get(), bytes.get() + size);
}

// Bytes become {"$data": base64} on disk, and back on reading.
json encode(const json& v) {
    if (v.is_binary()) return json{{kDataKey, base64(v.get_binary())}};
    if (v.is_object()) {
        json out = json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = encode(it.value());
        return out;
    }
    if (v.is_array()) {
        json out = json::array();
        for (const json& e : v) out.push_back(encode(e));
        return out;
    }
    return v;
}

json decode(const json& v) {
    if (v.is_object()) {
        // Only an object whose sole key is "$data" can be bytes; one with further keys stays an
        // object and its members are decoded in turn.
        if (v.size() == 1 && v.contains(kDataKey) && v[kDataKey].is_string())
            if (auto bytes = unbase64(v[kDataKey].get<std::string>()))
                return json::binary(std::move(*bytes));
        json out = json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = decode(it.value());
        return out;
    }
    if (v.is_array()) {
        json out = json::array();
        for (const json& e : v) out.push_back(decode(e));
        return out;
    }
    return v;
}

// load() starts empty on `missing` but moves an `unreadable` file aside, so the two must stay
// apart.
enum class ReadResult { missing, unreadable, ok };

ReadResult readObject(const fs::path& file, json& out) {
    struct stat st {};
    // lstat does not follow links, so a dangling link goes on to the read instead of passing for a
    // missing file.
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return ReadResult::missing;
    auto text = readWholeFile(file);
    if (!text) return ReadResult::unreadable;
    // With exceptions off, a syntax error yields a discarded value, so the object test below
    // catches both broken text and valid JSON of another kind, such as [1].
    json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return ReadResult::unreadable;
    out = decode(parsed);
    return ReadResult::ok;
}

// "defaults.json.corrupt", or the first free "defaults.json.corrupt.N" when an earlier
// broken file is already there, so no broken file is ever lost.
fs::path asideName(const fs::path& file) {
    fs::path aside = file;
    aside += ".corrupt";
    std::error_code ec;
    // With ".corrupt" and ".corrupt.1" both taken, the loop tries 1, then 2, and ends on
    // ".corrupt.2". symlink_status looks at the name itself, so a dangling link counts as taken.
    for (int n = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++n) {
        aside = file;
        aside += ".corrupt." + std::to_string(n);
    }
    return aside;
}

}  // namespace

DefaultsStore::DefaultsStore(fs::path root, std::string domain)
    : root_(std::move(root)), domain_(std::move(domain)) {
    assertMainThread();
    if (!isValidDomain(domain_)) throw std::invalid_argument("not a defaults domain: " + domain_);
    folder_ = root_ / domain_;
    load();
}

DefaultsStore::DefaultsStore(std::string domain)
    : DefaultsStore(Xdg::configHome(), std::move(domain)) {}

bool DefaultsStore::isValidDomain(const std::string& domain) {
    // The domain becomes a single folder name under root_: a slash or ".." could lead out of it,
    // "." or an empty name would mean the root itself, and a NUL would cut the path short in
    // system calls.
    return !domain.empty() && domain != "." && domain != ".." &&
           domain.find('/') == std::string::npos && domain.find('\0') == std::string::npos;
}

fs::path DefaultsStore::file() const {
    return folder_ / kFileName;
}

void DefaultsStore::load() {
    const fs::path path = file();
    json read;
    switch (readObject(path, read)) {
        case ReadResult::ok:
            values_ = std::move(read);
            return;
        case ReadResult::missing:
            return;
        case ReadResult::unreadable:
            break;
    }
    // The broken file has to leave its name, because the next save would rename a new file over
    // it.
    const fs::path aside = asideName(path);
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        SystemLog::write("[shell] defaults file " + path.string() +
                         " was unreadable; moved aside to " + aside.string());
    } else {
        // The broken file is still in place, so save() does nothing from here on; reads and
        // changes in memory go on working.
        writable_ = false;
        SystemLog::write("[shell] defaults file " + path.string() +
                         " is unreadable and could not be moved aside (" + std::strerror(errno) +
                         "); changes will not be saved");
    }
}

std::optional<json> DefaultsStore::object(const std::string& key) const {
    assertMainThread();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

std::optional<bool> DefaultsStore::boolean(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<int64_t> DefaultsStore::integer(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    // This test comes first because is_number_integer() is also true for unsigned values.
    // 9223372036854775807 passes; one more is answered as absent instead of wrapping to a negative
    // number.
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(u);
    }
    if (!v->is_number_integer()) return std::nullopt;
    return v->get<int64_t>();
}

std::optional<std::string> DefaultsStore::string(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

void DefaultsStore::set(const std::optional<json>& value, const std::string& key) {
    assertMainThread();
    // A JSON null means removal, so set() does not store one.
    if (!value || value->is_null()) {
        removeObject(key);
        return;
    }
    values_[key] = *value;
    save();
}

void DefaultsStore::removeObject(const std::string& key) {
    assertMainThread();
    // An absent key changes nothing, so no write is queued.
    if (values_.erase(key) == 0) return;
    save();
}

std::optional<json> DefaultsStore::persistentDomain(const std::string& name) {
    assertMainThread();
    // Our own domain is answered from memory, as the file may lag behind while a write waits.
    if (name == domain_) return values_;
    if (!isValidDomain(name)) return std::nullopt;
    json read;
    if (readObject(root_ / name / kFileName, read) != ReadResult::ok) return std::nullopt;
    return read;
}

DefaultsStore::~DefaultsStore() {
    // Gives a write that is still queued its turn before the members go.
    flush();
}

void DefaultsStore::save() {
    if (!writable_) return;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // A write already waiting takes these values instead of its own.
        pending_ = values_;
        // Three quick changes can end as one write: the first queues it, the next two only replace
        // pending_.
        if (writeQueued_) return;
        writeQueued_ = true;
    }
    if (!writer_) writer_ = std::make_unique<SerialQueue>("nimbal.defaults");
    // The writer is joined in our destructor, before `this` goes.
    writer_->async([this] { writePending(); });
}

void DefaultsStore::writePending() {
    json values;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // Cleared under the lock that also takes pending_: an earlier change is in the values
        // taken, a later one queues a new write. Clearing it after the disk work would strand a
        // change made meanwhile.
        writeQueued_ = false;
        if (!pending_) return;
        values = std::move(*pending_);
        pending_.reset();
    }
    std::error_code ec;
    // The error code is not checked here: without the folder, the write below fails and is
    // reported.
    fs::create_directories(folder_, ec);
    // Invalid UTF-8 in a string is replaced, where the default handler would throw on the writer's
    // thread.
    const std::string text =
        encode(values).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // Private to the user, like the rest of their settings.
    auto failure = writeAtomically(file(), text, 0600);
    // Said once while saving fails: every change after it would fail the same way.
    if (failure && !saveFailing_)
        SystemLog::write("[shell] could not save " + file().string() + ": " + *failure +
                         "; changes are kept until the app quits");
    // A success resets this, so a later failure is logged again.
    saveFailing_ = failure.has_value();
}

void DefaultsStore::flush() {
    assertMainThread();
    // The queue works in order, so waiting for an empty job waits for the writes before it. No
    // writer means nothing was ever queued.
    if (writer_) writer_->sync([] {});
}

}  // namespace nimbal

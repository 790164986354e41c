#include "Updater/ArchiveUnpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Updater/OpenArchive.h"

namespace nimbal::Updater {
namespace fs = std::filesystem;

namespace {

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::vector<std::string> steps(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string step = path.substr(start, end - start);
        if (!step.empty() && step != ".") out.push_back(step);
        start = end + 1;
    }
    return out;
}

constexpr mode_t kKeptModes = 07777 & ~(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX);

// Clears group and other write and the set-id and sticky bits under `folder`, links aside.
bool tightenModes(const fs::path& folder) {
    std::error_code ec;
    const auto tighten = [](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode) || (st.st_mode & ~kKeptModes & 07777) == 0) return true;
        return ::chmod(p.c_str(), st.st_mode & kKeptModes) == 0;
    };
    if (!tighten(folder)) return false;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!tighten(it->path())) return false;
    return !ec;
}

std::string refusal(const std::string& what) {
    return "The update archive " + what + ", so it was not installed.";
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// The links unpacked so far: each one's place (its steps joined by '/') and its target.
using Links = std::map<std::string, std::string>;

enum class Unresolved { leaves, loops };

// A path is followed the way the kernel follows it: each step that names a link already
// unpacked is replaced by that link's target, so a chain of links that each look harmless on
// their own (s1 -> ., s2 -> s1/..) is seen for what it is. Starting in `at` (a folder inside
// the top folder), answers the steps of the place `target` names, or why there is none: a
// step leaves the top folder (even to come back), a target is absolute, or links loop.
Expected<std::vector<std::string>, Unresolved> follow(std::vector<std::string> at,
                                                      const std::string& target,
                                                      const Links& links) {
    constexpr int kMaxHops = 40;  // the kernel's own bound
    if (target.empty() || target.front() == '/') return unexpected(Unresolved::leaves);
    const auto first = steps(target);
    std::deque<std::string> pending(first.begin(), first.end());
    int hops = 0;
    while (!pending.empty()) {
        std::string step = std::move(pending.front());
        pending.pop_front();
        if (step == "..") {
            if (at.size() <= 1) return unexpected(Unresolved::leaves);
            at.pop_back();
            continue;
        }
        at.push_back(std::move(step));
        const auto link = links.find(joined(at, at.size()));
        if (link == links.end()) continue;
        if (++hops > kMaxHops) return unexpected(Unresolved::loops);
        at.pop_back();
        if (link->second.empty() || link->second.front() == '/')
            return unexpected(Unresolved::leaves);
        const auto more = steps(link->second);
        pending.insert(pending.begin(), more.begin(), more.end());
    }
    return at;
}

// Where the link at `entryPath` lands, against the links unpacked so far.
Expected<std::vector<std::string>, Unresolved> resolvedLink(const std::string& entryPath,
                                                            const std::string& target,
                                                            const Links& links) {
    std::vector<std::string> at = steps(entryPath);
    // The top folder itself is a folder, never a link.
    if (at.size() < 2) return unexpected(Unresolved::leaves);
    at.pop_back();  // the link's own name
    return follow(std::move(at), target, links);
}

// Whether one of the folders on the way to `parts` is a link.
bool passesThroughLink(const std::vector<std::string>& parts, const Links& links) {
    for (std::size_t n = 1; n < parts.size(); ++n)
        if (links.count(joined(parts, n))) return true;
    return false;
}

std::string linkRefusal(Unresolved why, const std::string& path) {
    return refusal(why == Unresolved::loops ? "holds links that lead in a circle (" + path + ")"
                                            : "holds a link that points out of it (" + path + ")");
}

}  // namespace

bool isContainedEntryPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    const auto parts = steps(path);
    if (parts.empty()) return false;
    for (const auto& p : parts)
        if (p == "..") return false;
    return true;
}

bool isContainedLinkTarget(const std::string& entryPath, const std::string& target) {
    return resolvedLink(entryPath, target, {}).hasValue();
}

Expected<fs::path, std::string> unpackArchive(const fs::path& archivePath,
                                              const fs::path& staging) {
    auto file = OpenArchive::open(archivePath);
    if (!file) return unexpected(refusal("could not be read"));
    return unpackArchive(file->fd(), staging);
}

Expected<fs::path, std::string> unpackArchive(int fd, const fs::path& staging) {
    // From its first byte, wherever checking its signature left the offset.
    if (::lseek(fd, 0, SEEK_SET) != 0) return unexpected(refusal("could not be read"));
    std::error_code ec;
    if (fs::exists(staging, ec) || !fs::create_directories(staging, ec))
        return unexpected(std::string("The update could not be unpacked: no room to stage it."));
    // No one else reaches into the bundle while it is unpacked.
    fs::permissions(staging, fs::perms::owner_all, ec);
    // Whatever went wrong, a refused archive leaves no trace.
    bool keep = false;
    struct Cleanup {
        const fs::path& dir;
        const bool& keep;
        ~Cleanup() {
            std::error_code ignored;
            if (!keep) fs::remove_all(dir, ignored);
        }
    } cleanup{staging, keep};

    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    archive_read_support_format_all(in.get());
    archive_read_support_filter_all(in.get());
    if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK)
        return unexpected(refusal("could not be read"));
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);

    std::optional<std::string> top;
    Links links;
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
        const char* raw = archive_entry_pathname(entry);
        const std::string path = raw ? raw : "";
        if (!isContainedEntryPath(path))
            return unexpected(refusal("holds an entry outside its folder (" + path + ")"));
        const std::string first = steps(path).front();
        if (top && *top != first) return unexpected(refusal("holds more than one top folder"));
        top = first;

        const auto parts = steps(path);
        // Nothing is written through a link: where it lands would depend on that link.
        if (passesThroughLink(parts, links))
            return unexpected(refusal("holds an entry inside a link (" + path + ")"));
        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            if (!isContainedEntryPath(hardlink) || steps(hardlink).front() != first)
                return unexpected(refusal("holds a link that points out of it (" + path + ")"));
            const auto targetParts = steps(hardlink);
            if (passesThroughLink(targetParts, links))
                return unexpected(refusal("holds an entry inside a link (" + path + ")"));
            // A hard link to a symbolic link is that link again, read from another folder.
            if (links.count(joined(targetParts, targetParts.size())))
                return unexpected(refusal("holds a hard link to a link (" + path + ")"));
            archive_entry_set_hardlink(entry, (staging / hardlink).c_str());
        } else if (type == AE_IFLNK) {
            const char* raw = archive_entry_symlink(entry);
            const std::string target = raw ? raw : "";
            if (auto lands = resolvedLink(path, target, links); !lands)
                return unexpected(linkRefusal(lands.error(), path));
            links[joined(parts, parts.size())] = target;
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return unexpected(
                refusal("holds something that is neither a file nor a folder (" + path + ")"));
        }
        // The archive's modes, but never writable by others or set-id: whoever packed it
        // does not choose who may change the installed application.
        if (type != AE_IFLNK) archive_entry_set_perm(entry, archive_entry_perm(entry) & kKeptModes);
        archive_entry_set_pathname(entry, (staging / path).c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return unexpected(refusal(std::string("could not be unpacked (") +
                                      archive_error_string(out.get()) + ")"));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r;
        while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK)
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                return unexpected(refusal(std::string("could not be unpacked (") +
                                          archive_error_string(out.get()) + ")"));
        if (r != ARCHIVE_EOF) return unexpected(refusal("is damaged or incomplete"));
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return unexpected(refusal(std::string("could not be unpacked (") +
                                      archive_error_string(out.get()) + ")"));
    }
    if (rc != ARCHIVE_EOF) return unexpected(refusal("is damaged or incomplete"));
    if (!top) return unexpected(refusal("is empty"));
    // A link may pass through one unpacked after it: every link again, against all of them.
    for (const auto& [at, target] : links)
        if (auto lands = resolvedLink(at, target, links); !lands)
            return unexpected(linkRefusal(lands.error(), at));
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return unexpected(refusal("could not be unpacked"));
    // Folders the archive implies without listing them got the process's umask instead.
    if (!tightenModes(staging / *top)) return unexpected(refusal("could not be unpacked"));
    keep = true;
    return staging / *top;
}

}  // namespace nimbal::Updater

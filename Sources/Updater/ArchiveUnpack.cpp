#include "Updater/ArchiveUnpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <vector>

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

std::string refusal(const std::string& what) {
    return "The update archive " + what + ", so it was not installed.";
}

// The steps of the place a link at `entryPath` points to, or absent when it leaves the
// folder the archive is unpacked into.
std::optional<std::vector<std::string>> resolvedLink(const std::string& entryPath,
                                                     const std::string& target) {
    if (target.empty() || target.front() == '/') return std::nullopt;
    std::vector<std::string> at = steps(entryPath);
    if (!at.empty()) at.pop_back();  // the link's own name
    for (const auto& step : steps(target)) {
        if (step != "..") {
            at.push_back(step);
        } else if (at.empty()) {
            return std::nullopt;
        } else {
            at.pop_back();
        }
    }
    return at;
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
    return resolvedLink(entryPath, target).has_value();
}

Expected<fs::path, std::string> unpackArchive(const fs::path& archivePath,
                                              const fs::path& staging) {
    std::error_code ec;
    if (fs::exists(staging, ec) || !fs::create_directories(staging, ec))
        return unexpected(std::string("The update could not be unpacked: no room to stage it."));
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
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
        return unexpected(refusal("could not be read"));
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);

    std::optional<std::string> top;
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

        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            if (!isContainedEntryPath(hardlink) || steps(hardlink).front() != first)
                return unexpected(refusal("holds a link that points out of it (" + path + ")"));
            archive_entry_set_hardlink(entry, (staging / hardlink).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            const auto lands = target ? resolvedLink(path, target) : std::nullopt;
            // Inside the bundle folder itself, not merely inside the staging folder.
            if (!lands || lands->empty() || lands->front() != first)
                return unexpected(refusal("holds a link that points out of it (" + path + ")"));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return unexpected(
                refusal("holds something that is neither a file nor a folder (" + path + ")"));
        }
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
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return unexpected(refusal("could not be unpacked"));
    keep = true;
    return staging / *top;
}

}  // namespace nimbal::Updater

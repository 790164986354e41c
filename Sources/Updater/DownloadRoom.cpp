/*
 * Weighs an archive's announced length against a fixed cap and the free space of the folders
 * involved, and words the refusal. The caller measures the folders with folderSpace and passes the
 * results to roomForArchive, which touches no disk itself.
 */
#include "Updater/DownloadRoom.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>

namespace nimbal::Updater {

// Decimal megabytes, so the 2 GiB cap reads "2147.5 MB". Even the largest 64-bit value fits the
// buffer.
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

namespace {

std::string shortOf(std::uint64_t needed, std::uint64_t available) {
    return "The update needs " + megabytes(needed) + " of free disk space to download and " +
           "unpack, and there is " + megabytes(available) + ". Make room, then try again.";
}

}  // namespace

std::optional<FolderSpace> folderSpace(const std::filesystem::path& folder) {
    struct statvfs fs {};
    struct stat st {};
    if (::statvfs(folder.c_str(), &fs) != 0 || ::stat(folder.c_str(), &st) != 0)
        return std::nullopt;
    // f_bavail leaves out blocks reserved for root and counts in units of f_frsize; it is widened
    // first so the product is computed in 64 bits.
    return FolderSpace{static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize,
                       static_cast<std::uint64_t>(st.st_dev)};
}

std::optional<std::string> roomForArchive(std::uint64_t length,
                                          const std::optional<FolderSpace>& downloads,
                                          const std::optional<FolderSpace>& unpackPlace) {
    // Comes before the sums below, which it also keeps far from overflowing.
    if (length > kMaxArchiveBytes)
        return "The update feed gives the update as " + megabytes(length) +
               ", more than an update may be (" + megabytes(kMaxArchiveBytes) +
               "), so it was not downloaded.";
    const std::uint64_t archive = length + kSpareBytes;
    const std::uint64_t unpacked = kUnpackFactor * length + kSpareBytes;
    // For 100 MB on one disk this asks for 100 + 400 + 67.1 = 567.1 MB, the spare counted once.
    // Separate checks would ask for 167.1 and 467.1 MB, and a disk with 500 MB free would pass
    // both.
    if (downloads && unpackPlace && downloads->device == unpackPlace->device) {
        // One disk holds the archive and the bundle unpacked from it at once.
        const std::uint64_t both = length + kUnpackFactor * length + kSpareBytes;
        if (downloads->available < both) return shortOf(both, downloads->available);
        return std::nullopt;
    }
    if (downloads && downloads->available < archive) return shortOf(archive, downloads->available);
    if (unpackPlace && unpackPlace->available < unpacked)
        return shortOf(unpacked, unpackPlace->available);
    return std::nullopt;
}

}  // namespace nimbal::Updater

/*
 * Fills a temporary file, then puts it in the target's place. The order carries the guarantee:
 * mode and data are settled and synced before the rename makes them visible, and the folder is
 * synced after it. Once the temporary file exists, the first error is kept and leads to one exit
 * that removes it.
 */
#include "StudioShell/platform/AtomicWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace nimbal {

namespace {

// The process's umask without changing it (umask(2) can only be read by setting it, which
// would race with other threads creating files).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // For "Umask:\t0022" the six characters of the label are skipped, strtoul passes over the
        // tab, and the rest is read as octal.
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 022;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // write() may take less than it was given: 4096 of 10000 bytes leaves 5904 for the next
        // round.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> writeAtomically(const std::filesystem::path& path,
                                           std::string_view bytes,
                                           std::optional<mode_t> newFileMode) {
    const auto failure = [&](int error) {
        return "Could not save \u201c" + path.filename().string() +
               "\u201d: " + std::strerror(error) + ".";
    };
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // The X's are replaced inside `temp` itself, which then holds the real name for the rename or
    // unlink.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return failure(errno);

    struct stat existing {};
    // The mask drops the file-type bits and keeps the permissions. For a new file with umask 022,
    // 0666 becomes 0644.
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                            ? existing.st_mode & 07777
                            : newFileMode.value_or(0666 & ~currentUmask());
    int error = 0;
    // A write that returns 0 sets no errno; clearing it first lets EIO stand in for that case
    // instead of a stale code.
    errno = 0;
    if (::fchmod(fd, mode) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0)
        error = errno != 0 ? errno : EIO;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return failure(error);
    }
    // The rename itself must survive a crash too.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The target is already replaced by now, so a failure here is not reported.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

}  // namespace nimbal

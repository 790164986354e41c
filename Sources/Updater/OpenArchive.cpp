#include "Updater/OpenArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace nimbal::Updater {

std::optional<OpenArchive> OpenArchive::open(const std::filesystem::path& path) {
    // Not blocking: a pipe put at the path must not hold the worker.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    OpenArchive file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file;
}

OpenArchive::~OpenArchive() {
    if (fd_ >= 0) ::close(fd_);
}

OpenArchive::OpenArchive(OpenArchive&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

}  // namespace nimbal::Updater

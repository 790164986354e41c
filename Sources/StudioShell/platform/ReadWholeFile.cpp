#include "StudioShell/platform/ReadWholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nimbal {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
    }
}

}  // namespace nimbal

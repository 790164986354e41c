/*
 * Opens the file close-on-exec, so programs started meanwhile do not inherit the descriptor, and
 * drops the bytes already read when reading ends in an error.
 */
#include "StudioShell/platform/ReadWholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "ShellProcess/ReadToEnd.h"

namespace nimbal {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ReadOutcome read = readToEnd(fd);
    ::close(fd);
    if (read.error) return std::nullopt;
    return std::move(read.bytes);
}

}  // namespace nimbal

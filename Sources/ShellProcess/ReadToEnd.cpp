/*
 * Appends each block to one string until a read returns 0 or fails, so bytes read before a failure
 * come back with its errno.
 */
#include "ShellProcess/ReadToEnd.h"

#include <unistd.h>

#include <cerrno>

namespace nimbal {

ReadOutcome readToEnd(int fd) {
    ReadOutcome out;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            out.bytes.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0) out.error = errno;
            return out;
        }
    }
}

}  // namespace nimbal

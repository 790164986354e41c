#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "ShellProcess/ReadToEnd.h"

namespace nimbal {
namespace {

// More than one read's worth, written in pieces, so the loop must keep going to the end.
TEST(ReadToEnd, ReadsEveryByteUntilTheWriterCloses) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string sent;
    for (int i = 0; i < 200000; ++i) sent += char('a' + i % 26);
    std::thread writer([fd = fds[1], &sent] {
        for (std::size_t at = 0; at < sent.size();) {
            ssize_t n =
                ::write(fd, sent.data() + at, std::min<std::size_t>(7000, sent.size() - at));
            if (n <= 0) break;
            at += std::size_t(n);
        }
        ::close(fd);
    });
    const ReadOutcome got = readToEnd(fds[0]);
    writer.join();
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.bytes, sent);
    // The descriptor is the caller's to close.
    EXPECT_EQ(::close(fds[0]), 0);
}

TEST(ReadToEnd, AFailedReadSaysWhy) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const ReadOutcome got = readToEnd(fds[1]);  // the pipe's write end cannot be read
    EXPECT_EQ(got.error, EBADF);
    EXPECT_EQ(got.bytes, "");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace nimbal

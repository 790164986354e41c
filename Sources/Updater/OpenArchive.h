#pragma once
// A downloaded archive, opened once: its signature is checked and it is unpacked through the
// same descriptor, so the file that is unpacked is the file whose signature was checked,
// whatever happens to its path meanwhile. A link at the path is not followed.
#include <filesystem>
#include <optional>

namespace nimbal::Updater {

class OpenArchive {
public:
    // Absent when `path` is not a regular file that can be read (a link at it included).
    static std::optional<OpenArchive> open(const std::filesystem::path& path);
    ~OpenArchive();
    OpenArchive(OpenArchive&& other) noexcept;
    OpenArchive& operator=(OpenArchive&&) = delete;
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;

    int fd() const { return fd_; }

private:
    explicit OpenArchive(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace nimbal::Updater

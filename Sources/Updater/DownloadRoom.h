#pragma once
// Whether an update archive may be downloaded at all: the feed says how long it is, and the
// feed's server is not trusted to keep that sane. Checked before the first byte is fetched,
// so an archive can neither be larger than any update nor fill the disk before its signature
// is checked.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nimbal::Updater {

inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t(2) << 30;  // 2 GiB
// An unpacked bundle is taken to be at most this many times its compressed archive.
inline constexpr std::uint64_t kUnpackFactor = 4;
// Left free besides, so that an update never takes a disk's last bytes.
inline constexpr std::uint64_t kSpareBytes = std::uint64_t(64) << 20;

struct FolderSpace {
    std::uint64_t available = 0;  // bytes this user may still write there
    std::uint64_t device = 0;     // the filesystem it is on
    bool operator==(const FolderSpace&) const = default;
};

// A size as the updater's texts give it: "12.3 MB".
std::string megabytes(std::uint64_t bytes);

// The space of the filesystem holding `folder`; absent when it cannot be asked.
std::optional<FolderSpace> folderSpace(const std::filesystem::path& folder);

// Absent when an archive of `length` bytes may be downloaded into `downloads` and unpacked
// into `unpackPlace` (the bundle's parent folder); else a sentence for the user. A folder
// whose space is unknown is not held against the update.
std::optional<std::string> roomForArchive(std::uint64_t length,
                                          const std::optional<FolderSpace>& downloads,
                                          const std::optional<FolderSpace>& unpackPlace);

}  // namespace nimbal::Updater

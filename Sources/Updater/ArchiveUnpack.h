#pragma once
// Unpacking a verified update archive into a staging folder. A signature says who made the
// archive, not that its contents are harmless: every entry must stay inside the archive's
// single top folder. Absolute paths, "..", links that point out of it (followed through the
// links unpacked before and after them), entries written through a link, hard links to links
// and anything but files, folders and links are refused, and a refused archive leaves nothing
// behind.
#include <filesystem>
#include <string>

#include "ShellPolicy/Expected.h"

namespace nimbal::Updater {

// Unpacks `archive` (any format and compression libarchive reads) into `staging`, which must
// not exist yet, and answers the bundle folder inside it (the archive's top folder).
// A link at `archive` is not followed.
Expected<std::filesystem::path, std::string> unpackArchive(const std::filesystem::path& archive,
                                                           const std::filesystem::path& staging);
// The same from the open file `fd` (see OpenArchive), read from its first byte.
Expected<std::filesystem::path, std::string> unpackArchive(int fd,
                                                           const std::filesystem::path& staging);

// Whether a path read from an archive names a place inside the folder it is unpacked into:
// relative, not empty, and without a ".." step.
bool isContainedEntryPath(const std::string& path);

// Whether a link stored at `entryPath` with `target`, among no other links, resolves inside
// its top folder without ever leaving it.
bool isContainedLinkTarget(const std::string& entryPath, const std::string& target);

}  // namespace nimbal::Updater

#pragma once
// Unpacking a verified update archive into a staging folder. Every entry must stay inside
// the archive's single top folder: absolute paths, "..", links that point out of it and
// anything but files, folders and links are refused, and a refused archive leaves nothing
// behind.
#include <filesystem>
#include <string>

#include "ShellPolicy/Expected.h"

namespace nimbal::Updater {

// Unpacks `archive` (any format and compression libarchive reads) into `staging`, which must
// not exist yet, and answers the bundle folder inside it (the archive's top folder).
Expected<std::filesystem::path, std::string> unpackArchive(const std::filesystem::path& archive,
                                                           const std::filesystem::path& staging);

// Whether a path read from an archive names a place inside the folder it is unpacked into:
// relative, not empty, and without a ".." step.
bool isContainedEntryPath(const std::string& path);

// Whether a link stored at `entryPath` with `target` resolves inside the unpacked folder.
bool isContainedLinkTarget(const std::string& entryPath, const std::string& target);

}  // namespace nimbal::Updater

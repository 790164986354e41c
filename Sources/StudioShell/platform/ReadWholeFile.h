#pragma once
// Reads a whole file with plain POSIX calls: absent when it cannot be opened or read
// (a folder, no permission, an I/O error), never an exception.
#include <filesystem>
#include <optional>
#include <string>

namespace nimbal {

std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace nimbal

#pragma once
// A folder only its owner may enter: for the folders the web engine keeps the page's data and
// caches in, which must not be readable by other local users.
#include <filesystem>
#include <optional>
#include <string>

namespace nimbal {

// Creates `folder` and every missing folder above it with mode 0700, and sets the folder
// itself to 0700 when it already existed. Absent on success, else the system's reason.
std::optional<std::string> makePrivateFolder(const std::filesystem::path& folder);

}  // namespace nimbal

#include "StudioShell/platform/PrivateFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nimbal {

namespace fs = std::filesystem;

std::optional<std::string> makePrivateFolder(const fs::path& folder) {
    // The missing folders, outermost first; made one by one so none is ever wider than 0700.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return it->string() + ": " + std::strerror(errno);
    // An existing folder (say one left by an earlier release) is narrowed as well.
    if (::chmod(folder.c_str(), 0700) != 0) return folder.string() + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace nimbal

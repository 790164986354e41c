#include "Updater/UpdatedBy.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "Updater/BundleSwap.h"

namespace nimbal::Updater {

namespace fs = std::filesystem;

namespace {

// The package's file list names the bundle's executable: dpkg owns the bundle.
bool listedByDpkg(const fs::path& bundle, const fs::path& dpkgInfo) {
    std::ifstream list(dpkgInfo / "nimbal.list");
    const std::string executable = (bundle / "nimbal").string();
    for (std::string line; std::getline(list, line);)
        if (line == executable) return true;
    return false;
}

// Where packages put applications, owned by root: even a root user's copy there is the
// package manager's.
bool inSystemPlace(const fs::path& bundle) {
    const std::string path = bundle.string();
    if (!path.starts_with("/usr/lib/") && !path.starts_with("/usr/local/lib/")) return false;
    struct stat st {};
    return ::stat(bundle.c_str(), &st) == 0 && st.st_uid == 0;
}

}  // namespace

UpdatedBy updatedBy(const fs::path& bundle, const fs::path& dpkgInfo) {
    const fs::path clean = bundle.lexically_normal();
    if (listedByDpkg(clean, dpkgInfo) || inSystemPlace(clean) || !canReplaceBundle(clean))
        return UpdatedBy::packageManager;
    return UpdatedBy::itself;
}

}  // namespace nimbal::Updater

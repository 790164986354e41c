#pragma once
// Who updates an installed bundle. A release archive unpacked where its user can write
// updates itself; a bundle the system's package manager put in place (a Debian package, or
// any root-owned bundle under /usr) or one its user cannot replace is left to the package
// manager, and the updater never downloads anything for it.
#include <filesystem>

namespace nimbal::Updater {

enum class UpdatedBy { itself, packageManager };

// `dpkgInfo` is where dpkg keeps its packages' file lists.
UpdatedBy updatedBy(const std::filesystem::path& bundle,
                    const std::filesystem::path& dpkgInfo = "/var/lib/dpkg/info");

}  // namespace nimbal::Updater

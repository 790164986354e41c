#pragma once
// Putting a staged bundle in the place of the running one. The two folders are exchanged in
// one atomic rename where the filesystem can (renameat2 with RENAME_EXCHANGE), so a kill at
// any moment leaves either the old or the new bundle whole at the bundle's path; the old one
// is kept beside it until the new one has started.
#include <filesystem>
#include <optional>
#include <string>

#include "ShellPolicy/Expected.h"

namespace nimbal::Updater {

// Where the bundle at `bundle` keeps a staged update and, after the swap, the bundle it
// replaced: hidden siblings in the same folder, so every rename stays on one filesystem.
std::filesystem::path stagingFolderFor(const std::filesystem::path& bundle);
std::filesystem::path previousFolderFor(const std::filesystem::path& bundle);

// Exchanges `staged` with `bundle`; afterwards the previous bundle is at
// previousFolderFor(bundle). Fails, with a sentence for the user, leaving `bundle` as it was.
std::optional<std::string> swapInStagedBundle(const std::filesystem::path& bundle,
                                              const std::filesystem::path& staged);

// Puts the bundle kept aside by the last swap back at `bundle`, the failed one taking its
// kept-aside place (removed later with the leftovers). Absent on success, else why not.
std::optional<std::string> restorePreviousBundle(const std::filesystem::path& bundle);

// Removes the bundle kept aside by an earlier swap (after the new one started) and any
// staging folder a kill left behind.
void removeLeftovers(const std::filesystem::path& bundle);

// Test-only: called with 0, 1, 2 … before each step of a swap that changes the disk, so a
// test can end the process at every point in between (nullptr removes it).
void setSwapStepHookForTesting(void (*hook)(int step));

// Whether the user may replace the bundle: its folder and the folder above are writable.
bool canReplaceBundle(const std::filesystem::path& bundle);

}  // namespace nimbal::Updater

#pragma once
// Turning a downloaded archive into a staged bundle, and the staged bundle into the
// installed one. Nothing is unpacked before the archive's signature is checked, and a
// refused archive leaves neither a staging folder nor any change to the installed bundle.
#include <filesystem>
#include <optional>
#include <string>

#include "ShellPolicy/Expected.h"

namespace nimbal::UpdateInstall {

// Checks `archive` against `signature` and `publicKey`, unpacks it into the bundle's staging
// folder and checks that what it holds is a bundle of `version`. Answers the staged bundle.
// The archive is opened once (a link at its path is not followed) and checked and unpacked
// through that one descriptor.
// Blocking: runs off the main thread.
Expected<std::filesystem::path, std::string> prepare(const std::filesystem::path& archive,
                                                     const std::string& signature,
                                                     const std::string& publicKey,
                                                     const std::filesystem::path& bundle,
                                                     const std::string& version);

// Puts the staged bundle in the place of `bundle`; the old one is kept aside until the new
// one has started. Absent on success, else a sentence for the user.
std::optional<std::string> install(const std::filesystem::path& bundle,
                                   const std::filesystem::path& staged);

// Replaces this process with the bundle's executable. Returns only when that fails.
void relaunch(const std::filesystem::path& bundle);

}  // namespace nimbal::UpdateInstall

#pragma once
// Replacing a file's contents all at once: the bytes go to a temporary file in the same
// folder, are flushed to the disk and then renamed over the target, so a reader sees the old
// file or the new one, never a partial one.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbal {

// Absent on success, else a sentence for the user naming the file and the system's reason.
// A failure leaves no temporary file behind and the target as it was. A replaced file keeps
// its permissions; a new one gets `newFileMode`, else the usual 0666 less the umask.
std::optional<std::string> writeAtomically(const std::filesystem::path& path,
                                           std::string_view bytes,
                                           std::optional<mode_t> newFileMode = std::nullopt);

}  // namespace nimbal

#pragma once
// An installed update is on trial until its first start has loaded the studio page. The swap
// writes a marker beside the bundle naming the new version and the one kept aside; the new
// version's first start counts itself in it; loading the page ends the trial (the kept bundle
// may then go). A start that finds a counted trial still open knows the last one crashed,
// hung or quit before its page: it puts the kept bundle back, leaves a note for it, and runs
// it. The restored version tells the user once and skips the failed version.
#include <filesystem>
#include <optional>
#include <string>

namespace nimbal::UpdateTrial {

struct Versions {
    std::string version;  // CFBundleVersion
    std::string displayVersion;
};

std::filesystem::path markerFor(const std::filesystem::path& bundle);
std::filesystem::path noteFor(const std::filesystem::path& bundle);

// After a successful swap of `installed` in place of `previous`.
void begin(const std::filesystem::path& bundle, const Versions& installed,
           const Versions& previous);

// At the very start of the process, before anything that could fail: answers the bundle to
// run instead when this start found the last one failed and restored the kept bundle.
std::optional<std::filesystem::path> atLaunch(const std::filesystem::path& bundle);

// Whether this start is an update's first one, still on trial.
bool onTrial(const std::filesystem::path& bundle);

// The page loaded: the trial is over.
void end(const std::filesystem::path& bundle);

struct Restored {
    Versions failed;
    Versions restored;
    // "Nimbal 2.0 did not start properly, so version 1.0 was restored."
    std::string sentence() const;
};
// The note a rollback left for the restored version, removed as it is read.
std::optional<Restored> takeNote(const std::filesystem::path& bundle);

}  // namespace nimbal::UpdateTrial

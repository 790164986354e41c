#pragma once
// Which of two release versions is newer. Versions are dot-separated numbers compared by
// value (1.0 equals 1.0.0, 1.10 is after 1.9), optionally followed by a pre-release tag and
// its number: a final release is after its release candidates, betas and alphas
// (1.0 > 1.0rc1 > 1.0b2 > 1.0b1 > 1.0a2).
#include <string_view>

namespace nimbal::Updater {

// Negative when `a` is older than `b`, zero when they are the same release, else positive.
int compareVersions(std::string_view a, std::string_view b);

// Whether `candidate` may be offered to a user running `running`: strictly newer only, so
// the running version and every downgrade are never offered.
bool isUpgrade(std::string_view candidate, std::string_view running);

}  // namespace nimbal::Updater

#pragma once
// The mark's symbolic icons on disk, for hosts that draw an item's IconName from its
// IconThemePath and recolour symbolic icons to the panel's foreground: every picture the mark
// can show (twelve frames, with and without the badge, whole and dimmed) written once, each
// replaced atomically, as <theme>/hicolor/scalable/status/<name>.svg in folders only the user
// may enter. The theme lives in the application's folder under $XDG_RUNTIME_DIR, else in a
// private folder under the cache.
#include <cstdint>
#include <filesystem>
#include <string>

#include "ShellPolicy/Expected.h"

namespace nimbal {

class MarkIcons {
public:
    // The frames that have a picture of their own: -1 for the plain mark, then the lit ones.
    static constexpr std::int64_t firstFrame = -1;
    static constexpr std::int64_t lastFrame = 10;

    // This run's icons, written at the first call for Bundle::applicationId() at
    // defaultThemePath; null (and the reason logged once) when they could not be written.
    static const MarkIcons* forThisRun();
    // Where the theme goes for the application `appId`.
    static std::filesystem::path defaultThemePath(const std::string& appId);
    // Writes every icon under `themePath`, named after `appId`; the error is a sentence.
    static Expected<MarkIcons, std::string> write(const std::filesystem::path& themePath,
                                                  const std::string& appId);

    const std::filesystem::path& themePath() const { return themePath_; }
    std::string iconName(std::int64_t frame, bool badge, bool dimmed) const;
    // The file of an icon.
    std::filesystem::path file(std::int64_t frame, bool badge, bool dimmed) const;

private:
    MarkIcons(std::filesystem::path themePath, std::string appId)
        : themePath_(std::move(themePath)), appId_(std::move(appId)) {}
    std::filesystem::path themePath_;
    std::string appId_;
};

}  // namespace nimbal

#include "StudioShell/StatusItem/MarkIcons.h"

#include <optional>

#include "ShellPolicy/MarkAnimation.h"
#include "ShellPolicy/MarkGeometry.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/platform/AtomicWrite.h"
#include "StudioShell/platform/PrivateFolder.h"
#include "StudioShell/platform/SystemLog.h"
#include "StudioShell/platform/XdgFolders.h"

namespace nimbal {

namespace fs = std::filesystem;

namespace {

const fs::path kStatusFolder = fs::path("hicolor") / "scalable" / "status";

}  // namespace

const MarkIcons* MarkIcons::forThisRun() {
    static const std::optional<MarkIcons> icons = []() -> std::optional<MarkIcons> {
        const std::string id = Bundle::applicationId();
        auto written = write(defaultThemePath(id), id);
        if (written) return std::move(written).value();
        // The pixmaps still show the mark; only the panel's recolouring is lost.
        SystemLog::write("[shell] " + written.error());
        return std::nullopt;
    }();
    return icons ? &*icons : nullptr;
}

fs::path MarkIcons::defaultThemePath(const std::string& appId) {
    // The runtime folder is the user's own and emptied at logout, so a run's icons never
    // outlive the session; without one they go with the application's other caches.
    const fs::path base = Xdg::runtimeDir().value_or(Xdg::cacheHome()) / appId;
    return base / "icons";
}

Expected<MarkIcons, std::string> MarkIcons::write(const fs::path& themePath,
                                                  const std::string& appId) {
    // Each level from the application's folder down is made (or narrowed) to the owner alone;
    // the folders above it are the system's.
    for (const fs::path& folder : {themePath.parent_path(), themePath, themePath / "hicolor",
                                   themePath / "hicolor" / "scalable", themePath / kStatusFolder})
        if (auto error = makePrivateFolder(folder))
            return unexpected("The status item's icons could not be written: " + *error + ".");
    MarkIcons icons(themePath, appId);
    for (std::int64_t frame = firstFrame; frame <= lastFrame; ++frame) {
        const auto light = frame < 0 ? std::nullopt : MarkAnimation::light(frame);
        for (const bool badge : {false, true})
            for (const bool dimmed : {false, true}) {
                const fs::path file = icons.file(frame, badge, dimmed);
                if (auto error = writeAtomically(
                        file, MarkGeometry::symbolicSvg(light, badge, dimmed), 0600))
                    return unexpected(*error);
                // A replaced file keeps its mode; one left wider by something else is narrowed.
                std::error_code ec;
                fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                                fs::perm_options::replace, ec);
            }
    }
    return icons;
}

std::string MarkIcons::iconName(std::int64_t frame, bool badge, bool dimmed) const {
    return MarkGeometry::iconName(appId_, frame, badge, dimmed);
}

fs::path MarkIcons::file(std::int64_t frame, bool badge, bool dimmed) const {
    return themePath_ / kStatusFolder / (iconName(frame, badge, dimmed) + ".svg");
}

}  // namespace nimbal

/*
 * Picks the application root by looking for host.js, first in the folder NIMBAL_ROOT names, then
 * in the bundle's resources.
 */
#include "StudioShell/Bundle/AppRoot.h"

namespace nimbal {
namespace fs = std::filesystem;

namespace {

bool hasHostJs(const fs::path& folder) {
    std::error_code ec;
    // The error_code form makes an unreadable folder count as a miss instead of throwing.
    return fs::exists(folder / "host.js", ec);
}

}  // namespace

std::optional<fs::path> appRoot(const Environment& env, const Bundle& bundle) {
    if (auto root = env.find("NIMBAL_ROOT"); root != env.end()) {
        std::error_code ec;
        // An empty variable means the current folder.
        fs::path folder =
            root->second.empty() ? fs::current_path(ec) : fs::absolute(root->second, ec);
        // An unusable override falls through to the bundle.
        if (!ec && hasHostJs(folder)) return folder;
    }
    auto resources = bundle.resources();
    if (!resources) return std::nullopt;
    fs::path folder = *resources / "app";
    if (hasHostJs(folder)) return folder;
    return std::nullopt;
}

std::optional<fs::path> appRoot() {
    return appRoot(processEnvironment(), Bundle::main());
}

}  // namespace nimbal

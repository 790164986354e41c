/*
 * Takes each base folder from its variable when that holds an absolute path, else builds it under
 * the home folder; the runtime folder is absent instead. With XDG_CACHE_HOME=cache and home
 * /home/u, the cache folder is /home/u/.cache. The paths are only computed, not created or
 * checked.
 */
#include "StudioShell/platform/XdgFolders.h"

#include <cstdlib>

#include "StudioShell/platform/UserAccount.h"

namespace nimbal::Xdg {

namespace {

std::filesystem::path folder(const char* variable, const char* underHome) {
    // Relative values are ignored, as the base directory rules say.
    if (const char* v = std::getenv(variable); v && v[0] == '/') return v;
    return std::filesystem::path(UserAccount::homeFolder()) / underHome;
}

}  // namespace

std::filesystem::path configHome() {
    return folder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path dataHome() {
    return folder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path cacheHome() {
    return folder("XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> runtimeDir() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && v[0] == '/') return v;
    return std::nullopt;
}

}  // namespace nimbal::Xdg

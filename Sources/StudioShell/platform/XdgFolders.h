#pragma once
// The user's base folders as the XDG base directory rules define them. Read from the
// environment on every call (tests change it), unlike GLib's cached g_get_user_*_dir().
#include <filesystem>
#include <optional>

namespace nimbal::Xdg {

// $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path configHome();
// $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path dataHome();
// $XDG_CACHE_HOME, else ~/.cache
std::filesystem::path cacheHome();
// $XDG_RUNTIME_DIR, absent when unset (there is no fallback for it)
std::optional<std::filesystem::path> runtimeDir();

}  // namespace nimbal::Xdg

#pragma once
// Small rules that tie preferences and window visibility to application behaviour.
#include <optional>

#include "ShellPolicy/AppPrefs.h"

namespace nimbal::ShellPolicy {

// Seconds between engine polls from the status item: none while the window can be seen.
std::optional<double> statusRefreshInterval(bool windowVisible);

// Seconds between refreshes while the status menu is open and something is in progress.
inline constexpr double openMenuRefreshInterval = 1.0;

// Whether the application ends once its last window closed.
bool quitsWhenLastWindowCloses(const AppPrefs& prefs);

// Whether the menu bar status item is installed at launch.
bool showsTrayItem(const AppPrefs& prefs);

}  // namespace nimbal::ShellPolicy

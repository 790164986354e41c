/*
 * Pure rules without state; one preference answers both tray questions, so the application quits
 * exactly when no tray item shows.
 */
#include "ShellPolicy/ShellRules.h"

namespace nimbal::ShellPolicy {

std::optional<double> statusRefreshInterval(bool windowVisible) {
    if (windowVisible) return std::nullopt;
    return 5.0;
}

bool quitsWhenLastWindowCloses(const AppPrefs& prefs) {
    return !prefs.keepRunningInTray;
}

bool showsTrayItem(const AppPrefs& prefs) {
    return prefs.keepRunningInTray;
}

}  // namespace nimbal::ShellPolicy

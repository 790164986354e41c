#include "ShellPolicy/PlatformTexts.h"

namespace nimbal::PlatformTexts {

std::string noNode(const std::string& name, Desktop d) {
    if (d == Desktop::mac)
        return name +
               " needs Node.js to run its backend. The app bundle has none (built with "
               "NIMBAL_BUNDLE=0?), so install it with `brew install node` or set NIMBAL_NODE to "
               "a node binary.";
    return name +
           " needs Node.js to run its backend. The app bundle has none (built with "
           "NIMBAL_BUNDLE=0?), so install it with your package manager (for example `sudo apt "
           "install nodejs`) or set NIMBAL_NODE to a node binary.";
}

std::string noAppRoot(Desktop d) {
    if (d == Desktop::mac)
        return "The app bundle is missing its backend files (Contents/Resources/app/host.js). "
               "Rebuild with macos/build.";
    return "The app bundle is missing its backend files (Resources/app/host.js). Rebuild the "
           "bundle.";
}

std::string rulesFailed(const std::string& description, Desktop d) {
    if (d == Desktop::mac)
        return "The rule that keeps the page on this Mac could not be installed: " + description +
               ".";
    return "The rule that keeps the page on this computer could not be installed: " + description +
           ".";
}

std::string hotkeyReserved(const std::string& app, Desktop d) {
    if (d == Desktop::mac) return "macOS or " + app + " already uses that shortcut. Try another.";
    return "The desktop or " + app + " already uses that shortcut. Try another.";
}

std::string hotkeyRefused(const std::string& label, const std::string& status, Desktop d) {
    if (d == Desktop::mac) return "macOS refused " + label + " (" + status + ").";
    return "The desktop refused " + label + " (" + status + ").";
}

std::string loginNeedsApproval(const std::string& name, Desktop d) {
    if (d == Desktop::mac) return "Allow " + name + " in System Settings > General > Login Items.";
    return "Allow " + name + " in your desktop's startup applications.";
}

std::string loginFailed(const std::string& description, Desktop d) {
    if (d == Desktop::mac) return "macOS did not change the login item: " + description;
    return "The desktop did not change the login item: " + description;
}

std::string draftersUnsupported(Desktop d) {
    if (d == Desktop::mac) return "This quold cannot get them: brew upgrade quold";
    // The engine comes with the application: a newer one comes with its update.
    return "This quold cannot get them: update the app with your package manager or Check for "
           "Updates\u2026";
}

std::string platformName(Desktop d) {
    return d == Desktop::mac ? "macos" : "linux";
}

}  // namespace nimbal::PlatformTexts

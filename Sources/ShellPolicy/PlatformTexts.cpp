/*
 * Holds the sentences users see that differ between macOS and Linux, and the functions that
 * complete them. Each Wording table stores fragments, and a function joins the one it needs with a
 * name, label or description from the caller. The caller picks the platform by passing the table,
 * so both wordings can be produced on either system.
 */
#include "ShellPolicy/PlatformTexts.h"

namespace nimbal::PlatformTexts {

// Fragments carry their own joining spaces: those placed after a name begin with one, those placed
// before a value end with one. Dropping a space runs two words together.
const Wording macWording{
    .noNodeAfterName =
        " needs Node.js to run its backend. The app bundle has none (built with "
        "NIMBAL_BUNDLE=0?), so install it with `brew install node` or set "
        "NIMBAL_NODE to a node binary.",
    .noAppRoot =
        "The app bundle is missing its backend files (Contents/Resources/app/host.js). "
        "Rebuild with macos/build.",
    .rulesFailedBefore = "The rule that keeps the page on this Mac could not be installed: ",
    .hotkeyReservedBefore = "macOS or ",
    .hotkeyRefusedBefore = "macOS refused ",
    .loginNeedsApprovalAfter = " in System Settings > General > Login Items.",
    .loginFailedBefore = "macOS did not change the login item: ",
    .draftersUnsupported = "This quold cannot get them: brew upgrade quold",
};

// Has the same members as macWording, and the functions below read either table alike, so a new
// member needs a text in both.
const Wording linuxWording{
    .noNodeAfterName =
        " needs Node.js to run its backend. The app bundle has none (built with "
        "NIMBAL_BUNDLE=0?), so install it with your package manager (for example "
        "`sudo apt install nodejs`) or set NIMBAL_NODE to a node binary.",
    .noAppRoot =
        "The app bundle is missing its backend files (Resources/app/host.js). Rebuild "
        "the bundle.",
    .rulesFailedBefore = "The rule that keeps the page on this computer could not be installed: ",
    .hotkeyReservedBefore = "The desktop or ",
    .hotkeyRefusedBefore = "The desktop refused ",
    .loginNeedsApprovalAfter = " in your desktop's startup applications.",
    .loginFailedBefore = "The desktop did not change the login item: ",
    // The engine comes with the application: a newer one comes with its update.
    .draftersUnsupported =
        "This quold cannot get them: update the app with your package manager or Check for "
        "Updates\u2026",
};

std::string noNode(const std::string& name, const Wording& w) {
    return name + std::string(w.noNodeAfterName);
}

std::string noAppRoot(const Wording& w) {
    return std::string(w.noAppRoot);
}

// Adds the closing full stop itself, so the description should come without one; loginFailed()
// adds none and ends as its description does.
std::string rulesFailed(const std::string& description, const Wording& w) {
    return std::string(w.rulesFailedBefore) + description + ".";
}

std::string hotkeyReserved(const std::string& app, const Wording& w) {
    return std::string(w.hotkeyReservedBefore) + app + " already uses that shortcut. Try another.";
}

// With the label "Ctrl+K" and status "busy" the Linux text reads "The desktop refused Ctrl+K
// (busy)."
std::string hotkeyRefused(const std::string& label, const std::string& status, const Wording& w) {
    return std::string(w.hotkeyRefusedBefore) + label + " (" + status + ").";
}

std::string loginNeedsApproval(const std::string& name, const Wording& w) {
    return "Allow " + name + std::string(w.loginNeedsApprovalAfter);
}

std::string loginFailed(const std::string& description, const Wording& w) {
    return std::string(w.loginFailedBefore) + description;
}

std::string draftersUnsupported(const Wording& w) {
    return std::string(w.draftersUnsupported);
}

// Takes no Wording: the answer is fixed, whichever table the other functions are given.
std::string platformName() {
    return "linux";
}

}  // namespace nimbal::PlatformTexts

/*
 * Tracks one pending update and derives the menu title, badge and accessibility suffix from its
 * stage, version and unseen flag. A found update becomes available and a download makes it ready
 * to restart; from there neither another find nor finishing changes it. Without a stage there is
 * no title, suffix or badge.
 */
#include "ShellPolicy/UpdateOffer.h"

#include "ShellPolicy/Text.h"

namespace nimbal {

std::optional<std::string> UpdateOffer::clean(std::string_view text) {
    std::string trimmed = Text::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

void UpdateOffer::found(std::string_view newVersion, bool shownByUpdater) {
    if (stage == Stage::readyToRestart) return;
    version = clean(newVersion);
    stage = Stage::available;
    // An update the updater shows itself needs no badge.
    unseen = !shownByUpdater;
}

// Works from any stage, even with no earlier offer, and turns the badge on again although the user
// may have seen the available stage.
void UpdateOffer::readyOnQuit(std::string_view newVersion) {
    version = clean(newVersion);
    stage = Stage::readyToRestart;
    unseen = true;
}

void UpdateOffer::attention() {
    unseen = false;
}

void UpdateOffer::seen() {
    if (stage) unseen = false;
}

void UpdateOffer::finished() {
    if (stage == Stage::readyToRestart) return;
    *this = UpdateOffer{};
}

std::optional<std::string> UpdateOffer::menuTitle() const {
    if (!stage) return std::nullopt;
    if (*stage == Stage::available)
        return version ? "Update to " + *version + "…" : std::string("Update Available…");
    return version ? "Restart to Install " + *version : std::string("Restart to Install Update");
}

bool UpdateOffer::showsBadge() const {
    return stage.has_value() && unseen;
}

std::optional<std::string> UpdateOffer::accessibilitySuffix() const {
    if (!stage) return std::nullopt;
    if (*stage == Stage::available)
        return version ? "update " + *version + " available" : std::string("update available");
    return version ? "update " + *version + " ready to install"
                   : std::string("update ready to install");
}

bool UpdateOffer::updaterShowsScheduledUpdate(bool immediateFocus) {
    return immediateFocus;
}

}  // namespace nimbal

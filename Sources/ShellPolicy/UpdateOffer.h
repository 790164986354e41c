#pragma once
// The pending software update as the shell shows it: a badge on the menu bar mark and an
// item at the top of the status menu, instead of the updater's own window.
#include <optional>
#include <string>
#include <string_view>

namespace nimbal {

struct UpdateOffer {
    enum class Stage {
        available,       // an update exists and can be fetched
        readyToRestart,  // downloaded; installs on quit, or now by restarting
    };

    // As the updater displays it, trimmed; absent when not given or blank.
    std::optional<std::string> version;
    // Absent: no offer.
    std::optional<Stage> stage;
    // The user has not yet seen the offer in the shell.
    bool unseen = false;

    // The text without whitespace and line breaks at both ends; absent when nothing is left.
    static std::optional<std::string> clean(std::string_view text);

    // An update was found; `shownByUpdater` says whether the updater shows it itself. A
    // downloaded update waiting for a restart is kept.
    void found(std::string_view version, bool shownByUpdater);
    // An update is downloaded and will install on quit.
    void readyOnQuit(std::string_view version);
    // The updater's window got the user's attention.
    void attention();
    // The user opened the shell's own presentation.
    void seen();
    // The updater is done with this update; a downloaded one stays offered.
    void finished();

    std::optional<std::string> menuTitle() const;
    bool showsBadge() const;
    std::optional<std::string> accessibilitySuffix() const;

    // Whether the updater should show a scheduled update in its own window.
    static bool updaterShowsScheduledUpdate(bool immediateFocus);

    bool operator==(const UpdateOffer&) const = default;
};

}  // namespace nimbal

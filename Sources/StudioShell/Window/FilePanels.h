#pragma once
// The open and save panels the page's native API runs. The bridge sees only this interface, so
// tests can stand in for the user; the real one shows GtkFileChooserNative (portal-aware).
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ShellPolicy/OpenPanel.h"

namespace nimbal {

class FilePanels {
public:
    using Picked = std::function<void(std::vector<std::string> paths)>;
    using Chosen = std::function<void(std::optional<std::string> path)>;

    virtual ~FilePanels() = default;

    // An open panel with `panel`'s title and filters, "Add" to confirm: several files, no
    // folders. `done` runs once, with the chosen paths in the panel's order, or none when
    // cancelled. Modal for `parent` when there is one.
    virtual void pickFiles(GtkWindow* parent, const OpenPanel& panel, Picked done) = 0;
    // A save panel proposing `proposedName`, folders can be made, replacing a file is
    // confirmed first. `done` runs once with the chosen path, absent when cancelled.
    virtual void chooseSavePath(GtkWindow* parent, const std::string& proposedName,
                                Chosen done) = 0;

    // The desktop's own panels.
    static std::shared_ptr<FilePanels> native();
    // Test-only: sees each native panel once it is shown, on a later main-loop turn, and may
    // answer it.
    static void setShownHookForTesting(std::function<void(GtkFileChooserNative*)> hook);
};

}  // namespace nimbal

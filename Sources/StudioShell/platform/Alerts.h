#pragma once
// Alert sheets: a modal GtkMessageDialog, transient for the main window, whose answer
// (the index of the button chosen, or -1 when it was closed another way) arrives later on
// the main thread. Tests see every alert through a hook and may answer it themselves.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbal::Alerts {

enum class Style { warning, critical };

struct Alert {
    Style style = Style::warning;
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
};

// Shows the alert and returns at once; `done` gets the chosen button's index exactly once.
void show(GtkWindow* parent, Alert alert, std::function<void(int button)> done);

// Test-only: sees each alert before it is shown. Answering a button index answers the alert
// at once (on the next main-loop turn) without showing it; nullopt shows it as usual.
void setTestHook(std::function<std::optional<int>(const Alert&)> hook);

}  // namespace nimbal::Alerts

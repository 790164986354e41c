#pragma once
// The updater's own small window for a check the user started: checking, up to date, an
// update available, download progress, ready to install, and errors. One window, whose
// content is replaced from one screen to the next. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "StudioShell/platform/RepeatingTimer.h"

namespace nimbal {

class UpdateWindows {
public:
    struct Screen {
        std::string title;
        std::string message;
        // Absent: no bar; negative: a bar that pulses while the length of the work is unknown.
        std::optional<double> progress;
        std::vector<std::string> buttons;
        // The index of the chosen button; -1 when the window is closed instead.
        std::function<void(int)> chosen;
    };

    UpdateWindows() = default;
    ~UpdateWindows();
    UpdateWindows(const UpdateWindows&) = delete;
    UpdateWindows& operator=(const UpdateWindows&) = delete;

    void show(Screen screen);
    // The download's progress on the screen shown now (0 to 1), with a line of text.
    void setProgress(double fraction, const std::string& message);
    void close();
    // Called when the window becomes the active window.
    std::function<void()> onAttention;

    bool isShown() const { return window_ != nullptr; }
    const std::string& title() const { return screen_.title; }
    std::string message() const;
    const std::vector<std::string>& buttons() const { return screen_.buttons; }
    std::optional<double> progress() const;
    // Test-only: clicks the button with this label; false when there is none.
    bool press(const std::string& label);
    GtkWindow* window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

private:
    void build();
    void choose(int index);

    Screen screen_;
    GtkWidget* window_ = nullptr;
    GtkWidget* heading_ = nullptr;
    GtkWidget* text_ = nullptr;
    GtkWidget* bar_ = nullptr;
    GtkWidget* buttonBox_ = nullptr;
    std::vector<GtkWidget*> buttonWidgets_;
    // The bar's pulse while the progress is unknown.
    std::unique_ptr<RepeatingTimer> pulse_;
    std::vector<SignalConnection> signals_;
};

}  // namespace nimbal

#pragma once
// Whether a window can be seen: mapped, not minimised and not fully covered by other windows.
// Tells its callback each time that answer changes. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "GLibBase/GObjectPtr.h"

namespace nimbal {

class WindowVisibility {
public:
    WindowVisibility(GtkWindow* window, std::function<void(bool visible)> changed);
    WindowVisibility(const WindowVisibility&) = delete;
    WindowVisibility& operator=(const WindowVisibility&) = delete;

    bool visible() const { return visible_; }

private:
    void update();

    GtkWindow* window_;
    std::function<void(bool)> changed_;
    bool visible_ = false;
    bool iconified_ = false;
    bool obscured_ = false;
    std::vector<SignalConnection> signals_;
};

}  // namespace nimbal

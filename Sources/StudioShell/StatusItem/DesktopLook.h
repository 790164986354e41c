#pragma once
// What the desktop's settings say about the mark, followed live: whether to hold still
// (GTK's gtk-enable-animations is off) and the tone of the pixmaps (the application's GTK
// theme's foreground colour, light or dark). The tone is only a guess at the panel, for hosts
// that show pixmaps alone: the panel may follow another theme, so hosts that can are given the
// symbolic icon, which they draw in the panel's own foreground. Main thread; GTK must be up.
#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "StudioShell/StatusItem/MarkPicture.h"

namespace nimbal {

class DesktopLook {
public:
    // `changed` runs after either setting changed.
    explicit DesktopLook(std::function<void()> changed);
    DesktopLook(const DesktopLook&) = delete;
    DesktopLook& operator=(const DesktopLook&) = delete;

    bool reduceMotion() const;
    MarkTone tone() const { return tone_; }

private:
    static MarkTone readTone();
    std::function<void()> changed_;
    MarkTone tone_ = MarkTone::light;
    std::vector<SignalConnection> signals_;
};

}  // namespace nimbal

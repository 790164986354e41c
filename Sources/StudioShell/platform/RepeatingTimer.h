#pragma once
// A repeating GLib timeout on the main context, removed when this goes. GLib's timeouts keep
// firing while a GTK menu is open, so nothing more is needed for that.
#include <glib.h>

#include <functional>

namespace nimbal {

class RepeatingTimer {
public:
    // `coarse` timers fire on whole seconds, grouped with the others of the process, which
    // is the tolerance of up to a second that background polls allow.
    RepeatingTimer(double seconds, std::function<void()> tick, bool coarse = false);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

private:
    static gboolean fire(gpointer data);
    std::function<void()> tick_;
    guint source_ = 0;
};

}  // namespace nimbal

#include "StudioShell/platform/RepeatingTimer.h"

#include <cmath>

namespace nimbal {

RepeatingTimer::RepeatingTimer(double seconds, std::function<void()> tick, bool coarse)
    : tick_(std::move(tick)) {
    if (coarse)
        source_ = g_timeout_add_seconds(static_cast<guint>(std::lround(seconds)), fire, this);
    else
        source_ = g_timeout_add(static_cast<guint>(std::lround(seconds * 1000)), fire, this);
}

RepeatingTimer::~RepeatingTimer() {
    if (source_) g_source_remove(source_);
}

gboolean RepeatingTimer::fire(gpointer data) {
    // The tick may end this timer; nothing of it is touched after the call.
    auto tick = static_cast<RepeatingTimer*>(data)->tick_;
    if (tick) tick();
    return G_SOURCE_CONTINUE;
}

}  // namespace nimbal

/*
 * Decides what the mark shows from the engine's state and a frame counter. The owner passes the
 * result of the static activity() to set(), calls tick() while needsTimer() holds, and draws what
 * shownFrame() returns.
 */
#include "ShellPolicy/MarkAnimation.h"

namespace nimbal {

std::optional<double> MarkAnimation::light(std::int64_t frame) {
    // The remainder of a negative number is negative in C++, hence the second step: -1 gives -1 +
    // 16 = 15, a rest frame.
    const std::int64_t f = ((frame % frameCount) + frameCount) % frameCount;
    if (f >= sweepFrames) return std::nullopt;
    return static_cast<double>(f + 1) / 12.0;
}

MarkActivity MarkAnimation::activity(const std::optional<EngineSnapshot>& snapshot,
                                     bool reduceMotion) {
    // An absent "generating" compares unequal to true, so it counts as not generating.
    if (!snapshot || snapshot->status != EngineSnapshot::Phase::ready ||
        snapshot->generating != true)
        return MarkActivity::idle;
    return reduceMotion ? MarkActivity::busy : MarkActivity::animating;
}

std::optional<std::int64_t> MarkAnimation::shownFrame() const {
    switch (activity_) {
        case MarkActivity::idle:
            return std::nullopt;
        case MarkActivity::animating:
            if (light(frame_)) return frame_;
            return std::nullopt;
        case MarkActivity::busy:
            return busyFrame;
    }
    return std::nullopt;
}

bool MarkAnimation::set(MarkActivity newActivity) {
    if (newActivity == activity_) return false;
    activity_ = newActivity;
    // Without the reset a new sweep would start partway across the mark.
    frame_ = 0;
    return true;
}

void MarkAnimation::tick() {
    if (activity_ == MarkActivity::animating) frame_ = (frame_ + 1) % frameCount;
}

}  // namespace nimbal

#pragma once
// The state behind the menu bar mark: a light sweeps across it while the engine generates,
// or one lit frame holds under reduced motion. Timers and drawing belong to the status item.
#include <cstdint>
#include <optional>

#include "ShellPolicy/EngineSnapshot.h"

namespace nimbal {

enum class MarkActivity {
    idle,       // plain mark, no timer
    animating,  // the light sweeps; a timer advances the frame
    busy,       // one fixed lit frame, no timer
};

class MarkAnimation {
public:
    static constexpr double framesPerSecond = 10.0;
    static constexpr double frameInterval = 0.1;
    // Frames 0 to 10 of a cycle show the light, 11 to 15 the plain mark.
    static constexpr std::int64_t sweepFrames = 11;
    static constexpr std::int64_t restFrames = 5;
    static constexpr std::int64_t frameCount = sweepFrames + restFrames;
    static constexpr std::int64_t busyFrame = 5;

    // Where the light stands on a frame as a fraction of the sweep (1/12 to 11/12); absent on
    // rest frames. Any frame number is reduced to the cycle first.
    static std::optional<double> light(std::int64_t frame);
    // Animating (busy under reduced motion) only while a ready engine is generating.
    static MarkActivity activity(const std::optional<EngineSnapshot>& snapshot, bool reduceMotion);

    // Starts idle on frame 0; only set() and tick() change it.
    MarkActivity activity() const { return activity_; }
    std::int64_t frame() const { return frame_; }

    // The frame to draw with a light, absent for the plain mark.
    std::optional<std::int64_t> shownFrame() const;
    bool needsTimer() const { return activity_ == MarkActivity::animating; }
    // Switches activity and restarts the cycle; false (and nothing changes) when it is the same.
    bool set(MarkActivity newActivity);
    // One frame on, while animating.
    void tick();

    bool operator==(const MarkAnimation&) const = default;

private:
    MarkActivity activity_ = MarkActivity::idle;
    std::int64_t frame_ = 0;
};

}  // namespace nimbal

#pragma once
// The mark on the panel over time: its animation state, the frame timer that runs exactly
// while the light sweeps, and every picture drawn once and then kept, per frame, badge, dimmed
// look and tone (at most 12 frames × 2 × 2 × 2). Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "ShellPolicy/MarkAnimation.h"
#include "StudioShell/StatusItem/MarkPicture.h"

namespace nimbal {

class RepeatingTimer;

class MarkAnimator {
public:
    // How every picture from now on looks, whatever the frame.
    struct Look {
        bool badge = false;
        bool dimmed = false;
        MarkTone tone = MarkTone::light;
    };
    using Show = std::function<void(const std::shared_ptr<const MarkPicture>&)>;

    MarkAnimator();
    ~MarkAnimator();
    MarkAnimator(const MarkAnimator&) = delete;
    MarkAnimator& operator=(const MarkAnimator&) = delete;

    // Where the pictures go: the item on the panel, or none while there is no item, when
    // nothing is drawn at all.
    void showOn(Show show);
    // Switches to `activity` (a change restarts the cycle and starts or stops the frame
    // timer) and shows the current frame in `look`, which later frames keep.
    void update(MarkActivity activity, const Look& look);

    const MarkAnimation& animation() const { return mark_; }
    bool hasTimer() const { return timer_ != nullptr; }
    std::size_t cachedPictures() const { return pictures_.size(); }

private:
    void show();

    MarkAnimation mark_;
    Look look_;
    Show show_;
    std::unique_ptr<RepeatingTimer> timer_;
    // (frame or -1 for the plain mark, badge, dimmed, tone)
    using Key = std::tuple<std::int64_t, bool, bool, MarkTone>;
    std::map<Key, std::shared_ptr<const MarkPicture>> pictures_;
};

}  // namespace nimbal

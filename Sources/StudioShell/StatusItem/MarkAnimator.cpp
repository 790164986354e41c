#include "StudioShell/StatusItem/MarkAnimator.h"

#include "StudioShell/StatusItem/MarkIcons.h"
#include "StudioShell/platform/RepeatingTimer.h"

namespace nimbal {

MarkAnimator::MarkAnimator() = default;

MarkAnimator::~MarkAnimator() = default;

void MarkAnimator::showOn(Show show) {
    show_ = std::move(show);
}

void MarkAnimator::update(MarkActivity activity, const Look& look) {
    look_ = look;
    if (mark_.set(activity)) {
        timer_.reset();
        // The timer is this object's own and goes with it, so it may hold it plainly.
        if (mark_.needsTimer())
            timer_ = std::make_unique<RepeatingTimer>(MarkAnimation::frameInterval, [this] {
                mark_.tick();
                show();
            });
    }
    show();
}

void MarkAnimator::show() {
    if (!show_) return;
    const std::int64_t frame = mark_.shownFrame().value_or(-1);
    auto& picture = pictures_[Key{frame, look_.badge, look_.dimmed, look_.tone}];
    if (!picture) {
        // Hosts that recolour take the named icon; the tone only shapes the pixmaps.
        const MarkIcons* icons = MarkIcons::forThisRun();
        picture = trayIcon(frame < 0 ? std::nullopt : MarkAnimation::light(frame), look_.badge,
                           look_.dimmed, look_.tone,
                           icons ? icons->iconName(frame, look_.badge, look_.dimmed) : "",
                           icons ? icons->themePath().string() : "");
    }
    show_(picture);
}

}  // namespace nimbal

// The mark over time on the main loop: which picture goes up on each frame (its pixmaps and the
// symbolic icon it names), that each is drawn once and then served again, and that the frame
// timer runs exactly while the light sweeps.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "StudioShell/StatusItem/MarkAnimator.h"
#include "StudioShell/StatusItem/MarkIcons.h"
#include "Support/TestSupport.h"

using namespace nimbal;
using namespace nimbal::test;

namespace {

using Picture = std::shared_ptr<const MarkPicture>;

bool samePixels(const Picture& a, const Picture& b) {
    return a->pixmaps[0].argb == b->pixmaps[0].argb && a->pixmaps[1].argb == b->pixmaps[1].argb;
}

// The picture names this run's symbolic icon of its frame and look.
void expectIcon(const Picture& p, std::int64_t frame, bool badge, bool dimmed) {
    const MarkIcons* icons = MarkIcons::forThisRun();
    ASSERT_NE(icons, nullptr);
    EXPECT_EQ(p->iconName, icons->iconName(frame, badge, dimmed));
    EXPECT_EQ(p->iconThemePath, icons->themePath().string());
    EXPECT_TRUE(fs::is_regular_file(icons->file(frame, badge, dimmed)));
}

// Every picture put up, with the frame it was shown on.
struct Shown {
    std::int64_t frame;
    Picture picture;
};

class MarkAnimatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        mark.showOn([this](const Picture& p) { shown.push_back({mark.animation().frame(), p}); });
    }
    // The icons are written into this test's runtime folder.
    TempHome home;
    MarkAnimator mark;
    std::vector<Shown> shown;
};

}  // namespace

TEST_F(MarkAnimatorTest, EachLookIsDrawnOnceAndServedAgain) {
    const MarkAnimator::Look plain{}, badged{true}, dimmed{false, true},
        darkTone{false, false, MarkTone::dark};
    struct Case {
        MarkAnimator::Look look;
        Picture expected;
    } cases[] = {
        {plain, trayIcon(std::nullopt, false, false, MarkTone::light)},
        {badged, trayIcon(std::nullopt, true, false, MarkTone::light)},
        {dimmed, trayIcon(std::nullopt, false, true, MarkTone::light)},
        {darkTone, trayIcon(std::nullopt, false, false, MarkTone::dark)},
    };
    std::vector<Picture> first;
    for (const auto& c : cases) {
        mark.update(MarkActivity::idle, c.look);
        ASSERT_FALSE(shown.empty());
        EXPECT_TRUE(samePixels(shown.back().picture, c.expected));
        expectIcon(shown.back().picture, -1, c.look.badge, c.look.dimmed);
        first.push_back(shown.back().picture);
    }
    EXPECT_EQ(std::set<Picture>(first.begin(), first.end()).size(), 4u);
    // Asked again, each look is the very picture drawn before.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        mark.update(MarkActivity::idle, cases[i].look);
        EXPECT_EQ(shown.back().picture, first[i]);
    }
    EXPECT_EQ(mark.cachedPictures(), 4u);
    EXPECT_FALSE(mark.hasTimer());
}

TEST_F(MarkAnimatorTest, TheLightSweepsOnTheFrameTimerAndHoldsStillOtherwise) {
    const MarkAnimator::Look look{true};
    mark.update(MarkActivity::animating, look);
    EXPECT_TRUE(mark.hasTimer());
    // A whole cycle and the start of the next.
    ASSERT_TRUE(runMainLoopUntil([&] { return shown.size() >= 18; }));
    const auto plain = trayIcon(std::nullopt, true, false, MarkTone::light);
    std::set<Picture> lit;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto& s = shown[i];
        SCOPED_TRACE(s.frame);
        EXPECT_EQ(s.frame, std::int64_t(i % 16));
        const auto light = MarkAnimation::light(s.frame);
        EXPECT_TRUE(samePixels(s.picture, trayIcon(light, true, false, MarkTone::light)));
        expectIcon(s.picture, light ? s.frame : -1, true, false);
        if (light) lit.insert(s.picture);
        // The next cycle shows the pictures of the first again.
        if (i >= 16) {
            EXPECT_EQ(s.picture, shown[i - 16].picture);
        }
    }
    EXPECT_EQ(lit.size(), 11u);
    EXPECT_EQ(mark.cachedPictures(), 12u);

    // Animating again does not restart the sweep.
    const auto frame = mark.animation().frame();
    mark.update(MarkActivity::animating, look);
    EXPECT_EQ(mark.animation().frame(), frame);
    EXPECT_TRUE(mark.hasTimer());

    // Held still: the lit frame 5 with no timer, then the plain mark.
    mark.update(MarkActivity::busy, look);
    EXPECT_FALSE(mark.hasTimer());
    EXPECT_TRUE(samePixels(shown.back().picture,
                           trayIcon(MarkAnimation::light(5), true, false, MarkTone::light)));
    mark.update(MarkActivity::idle, look);
    EXPECT_FALSE(mark.hasTimer());
    EXPECT_TRUE(samePixels(shown.back().picture, plain));
}

TEST(MarkAnimator, WithNowhereToShowNothingIsDrawn) {
    TempHome home;
    MarkAnimator mark;
    mark.update(MarkActivity::animating, {});
    ASSERT_TRUE(runMainLoopUntil([&] { return mark.animation().frame() >= 2; }));
    EXPECT_EQ(mark.cachedPictures(), 0u);

    // Given a place, the next frame goes up there; taken away, no more do.
    int shows = 0;
    mark.showOn([&](const Picture&) { ++shows; });
    ASSERT_TRUE(runMainLoopUntil([&] { return shows >= 1; }));
    mark.showOn(nullptr);
    const int before = shows;
    const auto frame = mark.animation().frame();
    ASSERT_TRUE(runMainLoopUntil([&] { return mark.animation().frame() != frame; }));
    EXPECT_EQ(shows, before);
}

/*
 * Checks the timing of an animated mark without a real clock. The static part maps a frame number
 * to a light value and a snapshot to a MarkActivity. A MarkAnimation value then holds an activity
 * and a frame: set switches the activity and restarts the frame, tick advances it, and shownFrame
 * and needsTimer tell the caller what to draw and whether to keep ticking.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/MarkAnimation.h"

using namespace nimbal;
using Phase = EngineSnapshot::Phase;

TEST(MarkAnimation, Constants) {
    // The values hang together: 1 / 10 gives the interval, 11 + 5 gives the 16 frames of a cycle,
    // and busyFrame 5 is the middle of the sweep frames 0 to 10.
    EXPECT_EQ(MarkAnimation::framesPerSecond, 10.0);
    EXPECT_EQ(MarkAnimation::frameInterval, 0.1);
    EXPECT_EQ(MarkAnimation::sweepFrames, 11);
    EXPECT_EQ(MarkAnimation::restFrames, 5);
    EXPECT_EQ(MarkAnimation::frameCount, 16);
    EXPECT_EQ(MarkAnimation::busyFrame, 5);
}

TEST(MarkAnimation, LightOverTheCycle) {
    // The frame is first wrapped into 0 to 15, also from below zero. Positions 0 to 10 give
    // (position + 1) / 12 and the rest give no light: 26 wraps to 10 and gives 11/12, -6 also
    // wraps to 10, and -5 wraps to 11 and stays dark. EXPECT_EQ compares the doubles exactly.
    struct Case {
        std::int64_t frame;
        std::optional<double> light;
    } cases[] = {
        {0, 1.0 / 12},      {1, 2.0 / 12},
        {5, 6.0 / 12},      {10, 11.0 / 12},
        {11, std::nullopt}, {15, std::nullopt},
        {16, 1.0 / 12},     {26, 11.0 / 12},
        {27, std::nullopt}, {-1, std::nullopt},
        {-5, std::nullopt}, {-6, 11.0 / 12},
        {-16, 1.0 / 12},    {1'000'000'000'000'000, 1.0 / 12},  // 10^18 is a multiple of 16
    };
    for (const auto& c : cases) EXPECT_EQ(MarkAnimation::light(c.frame), c.light) << c.frame;
}

TEST(MarkAnimation, ActivityForSnapshots) {
    auto snapshot = [](Phase phase, std::optional<bool> generating) {
        EngineSnapshot s{};
        s.status = phase;
        s.generating = generating;
        return std::optional<EngineSnapshot>(s);
    };
    // Only a ready engine that reports generating as true is active; a missing snapshot or flag
    // counts as idle. The second argument to activity turns animating into busy and leaves idle
    // alone.
    struct Case {
        std::optional<EngineSnapshot> snapshot;
        MarkActivity normal, reduced;
    } cases[] = {
        {std::nullopt, MarkActivity::idle, MarkActivity::idle},
        {snapshot(Phase::ready, true), MarkActivity::animating, MarkActivity::busy},
        {snapshot(Phase::ready, false), MarkActivity::idle, MarkActivity::idle},
        {snapshot(Phase::ready, std::nullopt), MarkActivity::idle, MarkActivity::idle},
        {snapshot(Phase::loading, true), MarkActivity::idle, MarkActivity::idle},
        {snapshot(Phase::idle, true), MarkActivity::idle, MarkActivity::idle},
        {snapshot(Phase::error, true), MarkActivity::idle, MarkActivity::idle},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MarkAnimation::activity(c.snapshot, false), c.normal);
        EXPECT_EQ(MarkAnimation::activity(c.snapshot, true), c.reduced);
    }
}

TEST(MarkAnimation, FreshValueIsPlain) {
    const MarkAnimation mark;
    EXPECT_EQ(mark.activity(), MarkActivity::idle);
    EXPECT_EQ(mark.frame(), 0);
    EXPECT_EQ(mark.shownFrame(), std::nullopt);
    EXPECT_FALSE(mark.needsTimer());
}

TEST(MarkAnimation, AnimatingSweepsRestsAndWraps) {
    MarkAnimation mark;
    EXPECT_TRUE(mark.set(MarkActivity::animating));
    EXPECT_TRUE(mark.needsTimer());
    // The frame keeps counting through the rest, where shownFrame is empty, and the sixteenth tick
    // brings it back to 0.
    for (std::int64_t i = 0; i < 16; ++i) {
        EXPECT_EQ(mark.frame(), i);
        EXPECT_EQ(mark.shownFrame(), i <= 10 ? std::optional<std::int64_t>(i) : std::nullopt) << i;
        mark.tick();
    }
    EXPECT_EQ(mark.frame(), 0);
    EXPECT_EQ(mark.shownFrame(), 0);
}

TEST(MarkAnimation, SetChangesOnlyOnADifferentActivityAndResetsTheFrame) {
    MarkAnimation mark;
    EXPECT_FALSE(mark.set(MarkActivity::idle));
    EXPECT_TRUE(mark.set(MarkActivity::animating));
    // Moves off frame 0 so that a wrong restart would show.
    for (int i = 0; i < 3; ++i) mark.tick();
    EXPECT_FALSE(mark.set(MarkActivity::animating));  // does not restart the sweep
    EXPECT_EQ(mark.frame(), 3);

    EXPECT_TRUE(mark.set(MarkActivity::busy));
    EXPECT_EQ(mark.frame(), 0);
    EXPECT_FALSE(mark.needsTimer());
    // Busy shows the fixed busyFrame while the counter itself stays at 0, so it needs no timer.
    EXPECT_EQ(mark.shownFrame(), 5);

    EXPECT_TRUE(mark.set(MarkActivity::animating));
    for (int i = 0; i < 7; ++i) mark.tick();
    EXPECT_TRUE(mark.set(MarkActivity::busy));
    EXPECT_EQ(mark.frame(), 0);
    EXPECT_TRUE(mark.set(MarkActivity::idle));
    EXPECT_EQ(mark.frame(), 0);
    EXPECT_EQ(mark.shownFrame(), std::nullopt);
}

TEST(MarkAnimation, TickDoesNothingUnlessAnimating) {
    for (MarkActivity activity : {MarkActivity::idle, MarkActivity::busy}) {
        MarkAnimation mark;
        mark.set(activity);
        // A copy taken before the ticks lets the comparison cover the whole value.
        const MarkAnimation before = mark;
        for (int i = 0; i < 4; ++i) mark.tick();
        EXPECT_EQ(mark, before);
        EXPECT_EQ(mark.frame(), 0);
    }
    MarkAnimation busy;
    busy.set(MarkActivity::busy);
    busy.tick();
    EXPECT_EQ(busy.shownFrame(), 5);
}

TEST(MarkAnimation, EqualityComparesActivityAndFrame) {
    MarkAnimation a, b;
    EXPECT_EQ(a, b);
    a.set(MarkActivity::animating);
    EXPECT_NE(a, b);
    b.set(MarkActivity::animating);
    EXPECT_EQ(a, b);
    // With the same activity on both sides, only the frame can make them differ now.
    a.tick();
    EXPECT_NE(a, b);
}

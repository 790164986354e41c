/*
 * Pins the window's fixed sizes and the key its frame is stored under, and checks where the three
 * titlebar buttons are placed.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/WindowMetrics.h"

using namespace nimbal;
using WindowMetrics::Point;

TEST(WindowMetrics, ConstantsAndFrameKey) {
    // The frame key is the autosave name behind "NSWindow Frame ", so a changed name also changes
    // the key.
    EXPECT_EQ(WindowMetrics::titlebarHeight, 48);
    EXPECT_EQ(WindowMetrics::windowButtonLeading, 16);
    EXPECT_EQ(WindowMetrics::minWidth, 900);
    EXPECT_EQ(WindowMetrics::minHeight, 600);
    EXPECT_EQ(WindowMetrics::defaultWidth, 1400);
    EXPECT_EQ(WindowMetrics::defaultHeight, 900);
    EXPECT_EQ(WindowMetrics::frameAutosaveName, "NimbalMainWindow");
    EXPECT_EQ(WindowMetrics::frameDefaultsKey(), "NSWindow Frame NimbalMainWindow");
}

TEST(WindowMetrics, WindowButtonsAreSpacedAndCentredInTheBand) {
    // Each x is 16 plus the button's index times the spacing, unrounded: 23.5 gives 16, 39.5 and
    // 63. The top is half of 48 minus the height, rounded with halves away from zero: height 15
    // gives 16.5, then 17, and height 49 gives -0.5, then -1.
    struct Case {
        double width, height, spacing;
        std::array<Point, 3> expected;
    } cases[] = {
        {14, 16, 20, {Point{16, 16}, Point{36, 16}, Point{56, 16}}},
        {99, 16, 20, {Point{16, 16}, Point{36, 16}, Point{56, 16}}},  // width is ignored
        {14, 15, 20, {Point{16, 17}, Point{36, 17}, Point{56, 17}}},  // 16.5 rounds up
        {14, 13, 20, {Point{16, 18}, Point{36, 18}, Point{56, 18}}},  // 17.5 rounds up
        {14, 14, 23.5, {Point{16, 17}, Point{39.5, 17}, Point{63, 17}}},
        {14, 49, 20, {Point{16, -1}, Point{36, -1}, Point{56, -1}}},  // -0.5 rounds away
        {14, 48, 0, {Point{16, 0}, Point{16, 0}, Point{16, 0}}},
    };
    for (const auto& c : cases) {
        const auto points = WindowMetrics::windowButtons(c.width, c.height, c.spacing);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(points[i], c.expected[i])
                << "height " << c.height << " spacing " << c.spacing << " button " << i << ": ("
                << points[i].x << ", " << points[i].top << ")";
        }
    }
}

TEST(WindowMetrics, PointEqualityLooksAtBothFields) {
    EXPECT_EQ((Point{1, 2}), (Point{1, 2}));
    EXPECT_NE((Point{1, 2}), (Point{1, 3}));
    EXPECT_NE((Point{1, 2}), (Point{0, 2}));
}

/*
 * Checks the geometry of the mark: the mapping from its design grid to picture points, the
 * outlines of its two shapes, the band of light that crosses them and the badge in the corner. The
 * band's expected places are worked out from the shapes themselves, by projecting their points
 * onto the band's axis, so they follow a change of outline.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ShellPolicy/MarkGeometry.h"

using namespace nimbal;
using namespace nimbal::MarkGeometry;

TEST(MarkGeometry, DesignGridMapsOntoThePicture) {
    // The horizontal extent 14..242 becomes 1..17 points; the vertical extent 18..215 is
    // centred on the picture's middle.
    EXPECT_DOUBLE_EQ(toImage({14, 0}).x, 1.0);
    // 228 grid units become 16 points, so one unit is about 0.07 points across.
    EXPECT_DOUBLE_EQ(toImage({242, 0}).x, 17.0);
    EXPECT_NEAR((toImage({0, 18}).y + toImage({0, 215}).y) / 2, 9.0, 1e-12);

    const auto lower = lowerShape();
    const auto upper = upperShape();
    // The counts are asserted first because front(), back() and upper[1] need points to read.
    ASSERT_EQ(lower.size(), 15u);
    ASSERT_EQ(upper.size(), 4u);
    EXPECT_EQ(lower.front(), toImage({14, 208}));
    EXPECT_EQ(lower.back(), toImage({44, 212}));
    EXPECT_EQ(upper[1], toImage({96, 18}));
    for (const auto& shape : {lower, upper})
        for (const auto& p : shape) {
            EXPECT_GE(p.x, 1.0);
            EXPECT_LE(p.x, 17.0);
            EXPECT_GT(p.y, 0.0);
            EXPECT_LT(p.y, size);
        }
}

TEST(MarkGeometry, BandRunsAlongItsAxisFromJustBeforeToJustAfterTheMark) {
    // The axis has length 1, so a dot product with it is a distance in points.
    const Point d = bandAxis();
    EXPECT_NEAR(d.x, 0.9403762257505053, 1e-15);
    EXPECT_NEAR(d.y, 0.3401360816544381, 1e-15);

    double lo = 1e9, hi = -1e9;
    for (const auto& shape : {lowerShape(), upperShape()})
        for (const auto& p : shape) {
            lo = std::min(lo, p.x * d.x + p.y * d.y);
            hi = std::max(hi, p.x * d.x + p.y * d.y);
        }
    struct Case {
        double light;
        // 3.2 is half the band's length of 6.4: at light 0 its far end just touches the mark's
        // first point, at 1 its near end the last.
        double centre;
    } cases[] = {{0.0, lo - 3.2}, {1.0, hi + 3.2}, {0.5, (lo + hi) / 2}};
    for (const auto& c : cases) {
        const auto b = band(c.light);
        EXPECT_NEAR(b.centre, c.centre, 1e-9) << c.light;
        // 6.4 points long, centred on the centre, along d.
        EXPECT_NEAR(std::hypot(b.to.x - b.from.x, b.to.y - b.from.y), 6.4, 1e-9);
        EXPECT_NEAR(((b.from.x + b.to.x) / 2) * d.x + ((b.from.y + b.to.y) / 2) * d.y, c.centre,
                    1e-9);
        // A cross product of zero means the band is parallel to the axis.
        EXPECT_NEAR((b.to.x - b.from.x) * d.y - (b.to.y - b.from.y) * d.x, 0.0, 1e-9);
    }
    EXPECT_EQ(bandStops[1], (Stop{0.5, 0.65}));
    EXPECT_EQ(bandStops[0].alpha, 0.0);
    EXPECT_EQ(bandStops[2].alpha, 0.0);
}

TEST(MarkGeometry, BadgeSitsTopRightWithAClearedRing) {
    EXPECT_EQ(badgeClearing(), (Rect{11.8, -0.7, 6.9, 6.9}));
    // The cleared ring may pass the picture's edge (11.8 + 6.9 = 18.7), but the dot itself may
    // not.
    EXPECT_LE(badgeDot.x + badgeDot.width, size);
}

// Pixels of drawn mark pictures: the band's cut at its centre, the badge and its cleared ring,
// the dimmed variant, the tones and the 2x scale.
#include <gtest/gtest.h>

#include <cmath>

#include "ShellPolicy/MarkGeometry.h"
#include "StudioShell/StatusItem/MarkPicture.h"

using namespace nimbal;

namespace {

// The light that puts the band's centre through the picture point (x, y).
double lightThrough(double x, double y) {
    const auto d = MarkGeometry::bandAxis();
    const auto at0 = MarkGeometry::band(0).centre;
    const auto at1 = MarkGeometry::band(1).centre;
    return (x * d.x + y * d.y - at0) / (at1 - at0);
}

}  // namespace

TEST(MarkPicture, BandRemovesUpTo65PercentAtItsCentreOnly) {
    // Pixel (9, 14) lies well inside the lower shape; its centre is (9.5, 14.5).
    const auto plain = trayIcon(std::nullopt, false, false, MarkTone::dark);
    const auto lit = trayIcon(lightThrough(9.5, 14.5), false, false, MarkTone::dark);
    EXPECT_EQ(plain->pixmaps[0].alphaAt(9, 14), 255);
    EXPECT_NEAR(lit->pixmaps[0].alphaAt(9, 14), std::lround(255 * 0.35), 2);
    // At 2x, pixel (19, 29) has its centre at the point (9.75, 14.75).
    const auto lit2x = trayIcon(lightThrough(9.75, 14.75), false, false, MarkTone::dark);
    EXPECT_NEAR(lit2x->pixmaps[1].alphaAt(19, 29), std::lround(255 * 0.35), 2);
    // Outside the band (more than 3.2 points along the axis) the mark is whole.
    EXPECT_EQ(lit->pixmaps[0].alphaAt(4, 14), 255);
    EXPECT_EQ(lit->pixmaps[0].alphaAt(13, 14), 255);
    // Outside the mark nothing is drawn at all.
    EXPECT_EQ(lit->pixmaps[0].alphaAt(0, 0), 0);
    EXPECT_EQ(plain->pixmaps[0].alphaAt(1, 5), 0);
}

TEST(MarkPicture, BadgeIsADotWithAClearedRingTheBandNeverDims) {
    // A band centred on the dot's middle (15.25, 2.75).
    const double light = lightThrough(15.25, 2.75);
    ASSERT_GT(light, 0.0);
    const auto badge = trayIcon(light, true, false, MarkTone::light);
    const auto& px = badge->pixmaps[1];  // 2x: the dot's middle is pixel (30, 5)
    EXPECT_EQ(px.alphaAt(30, 5), 255);
    EXPECT_EQ(px.argb[(5 * 36 + 30) * 4 + 1], 255);  // light tone: white
    // In the ring (between the dot's radius 2.25 and 3.45 points) nothing is left.
    EXPECT_EQ(px.alphaAt(30, 5 + 6), 0);
    EXPECT_EQ(px.alphaAt(30 - 6, 5), 0);
    const auto none = trayIcon(light, false, false, MarkTone::light);
    EXPECT_EQ(none->pixmaps[1].alphaAt(30, 5), 0);
}

TEST(MarkPicture, DimmedAndTonedVariants) {
    const auto dimmed = trayIcon(std::nullopt, false, true, MarkTone::dark);
    const auto plain = trayIcon(std::nullopt, false, false, MarkTone::dark);
    int maxDimmed = 0, covered = 0;
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 18; ++x) {
            maxDimmed = std::max(maxDimmed, dimmed->pixmaps[0].alphaAt(x, y));
            covered += plain->pixmaps[0].alphaAt(x, y) == 255;
        }
    EXPECT_NEAR(maxDimmed, std::lround(255 * MarkGeometry::dimmedAlpha), 1);
    EXPECT_GT(covered, 40);
    // Colour channels are stored unpremultiplied: black stays black, white stays white.
    const auto& dark = dimmed->pixmaps[0].argb;
    EXPECT_EQ(dark[(14 * 18 + 9) * 4 + 1], 0);
    const auto light = trayIcon(std::nullopt, false, true, MarkTone::light);
    EXPECT_EQ(light->pixmaps[0].argb[(14 * 18 + 9) * 4 + 1], 255);
}

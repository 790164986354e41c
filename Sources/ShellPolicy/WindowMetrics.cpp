/*
 * Builds the saved frame's key and places title bar buttons, the three-button form relying on the
 * general one.
 */
#include "ShellPolicy/WindowMetrics.h"

#include <cmath>

namespace nimbal::WindowMetrics {

std::string frameDefaultsKey() {
    return "NSWindow Frame " + std::string(frameAutosaveName);
}

std::vector<Point> titleButtons(int count, double buttonHeight, double spacing) {
    // A 15-high button gives (48 - 15) * 0.5 = 16.5, so 17; one taller than the band gets a
    // negative top.
    const double top = std::round((titlebarHeight - buttonHeight) * 0.5);
    std::vector<Point> points;
    for (int i = 0; i < count; ++i) points.push_back(Point{windowButtonLeading + i * spacing, top});
    return points;
}

std::array<Point, 3> windowButtons(double /*buttonWidth*/, double buttonHeight, double spacing) {
    const auto points = titleButtons(3, buttonHeight, spacing);
    return {points[0], points[1], points[2]};
}

}  // namespace nimbal::WindowMetrics

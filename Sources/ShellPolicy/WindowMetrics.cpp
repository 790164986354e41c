#include "ShellPolicy/WindowMetrics.h"

#include <cmath>

namespace nimbal::WindowMetrics {

std::string frameDefaultsKey() {
    return "NSWindow Frame " + std::string(frameAutosaveName);
}

std::array<Point, 3> trafficLights(double /*buttonWidth*/, double buttonHeight, double spacing) {
    const double top = std::round((titlebarHeight - buttonHeight) * 0.5);
    std::array<Point, 3> points;
    for (int i = 0; i < 3; ++i) points[i] = Point{trafficLightLeading + i * spacing, top};
    return points;
}

}  // namespace nimbal::WindowMetrics

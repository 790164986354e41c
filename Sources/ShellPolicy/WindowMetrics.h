#pragma once
// Geometry of the main window: the title bar band the window buttons sit in, the sizes,
// and the name its frame is saved under.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace nimbal::WindowMetrics {

inline constexpr double titlebarHeight = 48;
inline constexpr double windowButtonLeading = 16;
inline constexpr double minWidth = 900;
inline constexpr double minHeight = 600;
inline constexpr double defaultWidth = 1400;
inline constexpr double defaultHeight = 900;
inline constexpr std::string_view frameAutosaveName = "NimbalMainWindow";

// The defaults key holding the saved frame: "NSWindow Frame " + frameAutosaveName.
std::string frameDefaultsKey();

// A window button's origin: x from the window's leading edge, top from the top of the band.
struct Point {
    double x = 0;
    double top = 0;
    bool operator==(const Point&) const = default;
};

// Where the close, minimise and maximise buttons go: x = leading + i * spacing, all vertically
// centred in the band (rounded, halves away from zero). The width does not matter.
std::array<Point, 3> windowButtons(double buttonWidth, double buttonHeight, double spacing);

// The same rule for however many buttons one side of the band holds; x counts from that side.
std::vector<Point> titleButtons(int count, double buttonHeight, double spacing);

}  // namespace nimbal::WindowMetrics

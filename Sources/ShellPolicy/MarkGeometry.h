#pragma once
// The menu bar mark as plain geometry, in image points of an 18 × 18 picture (origin top left,
// y downward): two polygons mapped from the design grid, the soft band the light cuts out
// along a fixed axis, and the badge dot with its cleared ring. The status item draws it, and
// writes it as the symbolic SVG icons a panel recolours to its own foreground.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbal::MarkGeometry {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// The picture's side in points.
inline constexpr double size = 18.0;

// A design-grid point in image points: the design's horizontal extent 14 to 242 becomes 1 to 17,
// and its vertical extent 18 to 215 is centred on y = 9.
Point toImage(Point design);

// The two shapes in design-grid coordinates, vertices in drawing order.
const std::array<Point, 15>& lowerDesign();
const std::array<Point, 4>& upperDesign();
// The same shapes in image points.
std::vector<Point> lowerShape();
std::vector<Point> upperShape();

// The band's axis: the unit vector along (47, 17), right and slightly down.
Point bandAxis();
// Half the band's width across the axis, in points.
inline constexpr double bandHalfWidth = 3.2;

struct Stop {
    double offset = 0;
    double alpha = 0;
    bool operator==(const Stop&) const = default;
};
// Opacity removed across the band: none at its edges, 65 % at its centre.
inline constexpr std::array<Stop, 3> bandStops{{{0.0, 0.0}, {0.5, 0.65}, {1.0, 0.0}}};

struct Band {
    // The gradient runs from `from` to `to` and is not extended beyond them.
    Point from;
    Point to;
    // The band's centre as a projection on the axis.
    double centre = 0;
};
// Where the band stands for a light at fraction `light` of the sweep: 0 puts it just before
// the mark, 1 just after it.
Band band(double light);

// The badge dot, and the larger circle cleared around it first.
inline constexpr Rect badgeDot{13.0, 0.5, 4.5, 4.5};
inline constexpr double badgeRing = 1.2;
Rect badgeClearing();

// The opacity of the whole mark when no model is loaded.
inline constexpr double dimmedAlpha = 0.4;

// The application icon: the plain mark in its light tone, filling a dark rounded square as it
// fills the picture, so it reads on light and dark panels alike. The corner's radius is a
// fraction of the side; the square's colour is 8-bit RGB.
inline constexpr double iconCornerRadius = 48.0 / 256.0;
inline constexpr std::array<int, 3> iconBackground{0x0a, 0x0f, 0x19};

// The mark as a symbolic icon: an 18 × 18 SVG whose visible shapes are a path and a circle in
// one grey, which a host's recolouring fills with the panel's foreground (GTK restyles the
// fill of rect, path, ellipse, circle and polygon). The band and the badge's ring are cut
// through a mask drawn with polylines, which that recolouring leaves alone. `light` as for
// band(); absent for the plain mark.
std::string symbolicSvg(std::optional<double> light, bool badge, bool dimmed);

// The icon name of one picture: `prefix` (the application's id, so no other icon shares it),
// the frame (a lit frame 0 to 10, or -1 for the plain mark), the badge and the dimmed look,
// ending in "-symbolic" so hosts know to recolour it.
std::string iconName(const std::string& prefix, std::int64_t frame, bool badge, bool dimmed);

}  // namespace nimbal::MarkGeometry

#include "ShellPolicy/MarkGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nimbal::MarkGeometry {

Point toImage(Point design) {
    return {design.x * 4.0 / 57.0 + 1.0 / 57.0, design.y * 4.0 / 57.0 + 47.0 / 57.0};
}

const std::array<Point, 15>& lowerDesign() {
    static const std::array<Point, 15> points{{{14, 208},
                                               {28, 199},
                                               {48, 182},
                                               {66, 166},
                                               {88, 140},
                                               {162, 144},
                                               {184, 171},
                                               {208, 183},
                                               {228, 200},
                                               {242, 208},
                                               {212, 212},
                                               {170, 214},
                                               {128, 215},
                                               {86, 214},
                                               {44, 212}}};
    return points;
}

const std::array<Point, 4>& upperDesign() {
    static const std::array<Point, 4> points{{{83.5, 127.7}, {96, 18}, {144, 46}, {159.7, 131.9}}};
    return points;
}

namespace {

template <std::size_t N>
std::vector<Point> mapped(const std::array<Point, N>& design) {
    std::vector<Point> out;
    out.reserve(N);
    for (const auto& p : design) out.push_back(toImage(p));
    return out;
}

}  // namespace

std::vector<Point> lowerShape() {
    return mapped(lowerDesign());
}
std::vector<Point> upperShape() {
    return mapped(upperDesign());
}

Point bandAxis() {
    const double length = std::sqrt(2498.0);
    return {47.0 / length, 17.0 / length};
}

Band band(double light) {
    const Point d = bandAxis();
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const auto& shape : {lowerShape(), upperShape()}) {
        for (const auto& p : shape) {
            const double projection = p.x * d.x + p.y * d.y;
            lo = std::min(lo, projection);
            hi = std::max(hi, projection);
        }
    }
    const double c = (lo - bandHalfWidth) + (hi - lo + 2 * bandHalfWidth) * light;
    const double a = c - bandHalfWidth;
    const double b = c + bandHalfWidth;
    return {{a * d.x, a * d.y}, {b * d.x, b * d.y}, c};
}

Rect badgeClearing() {
    return {badgeDot.x - badgeRing, badgeDot.y - badgeRing, badgeDot.width + 2 * badgeRing,
            badgeDot.height + 2 * badgeRing};
}

}  // namespace nimbal::MarkGeometry

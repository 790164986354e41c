/*
 * Computes the mark's outline, its light band and its badge, and writes them out as SVG text. The
 * design polygons pass through toImage(), and band() measures the mapped shapes so that the sweep
 * fits them exactly. symbolicSvg() then puts it together: band and badge ring become a mask, the
 * mark is drawn through that mask, and the badge dot goes on top. Nothing is kept between calls,
 * apart from the constant point tables.
 */
#include "ShellPolicy/MarkGeometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace nimbal::MarkGeometry {

Point toImage(Point design) {
    // One scale, 4/57, serves both axes, so proportions hold. x = 14 gives (56 + 1) / 57 = 1 and
    // 242 gives (968 + 1) / 57 = 17; y = 18 and 215 give 119/57 and 907/57, which add up to 18 and
    // so lie evenly about 9.
    return {design.x * 4.0 / 57.0 + 1.0 / 57.0, design.y * 4.0 / 57.0 + 47.0 / 57.0};
}

const std::array<Point, 15>& lowerDesign() {
    // A function-local static, so the returned reference stays valid after the call.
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
    // 47² + 17² = 2498, so dividing by its root gives length 1, and the dot products in band() are
    // true distances in points.
    const double length = std::sqrt(2498.0);
    return {47.0 / length, 17.0 / length};
}

Band band(double light) {
    const Point d = bandAxis();
    // Starting from the infinities lets the first vertex set both ends of the range.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const auto& shape : {lowerShape(), upperShape()}) {
        for (const auto& p : shape) {
            const double projection = p.x * d.x + p.y * d.y;
            lo = std::min(lo, projection);
            hi = std::max(hi, projection);
        }
    }
    // The centre travels from lo - 3.2 at light 0 to hi + 3.2 at light 1. At 0 the band's leading
    // edge is exactly lo, at 1 its trailing edge is exactly hi, so at both ends it only touches
    // the mark. Light 0.5 puts it midway between lo and hi.
    const double c = (lo - bandHalfWidth) + (hi - lo + 2 * bandHalfWidth) * light;
    const double a = c - bandHalfWidth;
    const double b = c + bandHalfWidth;
    // Both points lie on the line through the origin along the axis. A linear gradient does not
    // vary across its direction, so the line need not pass through the mark.
    return {{a * d.x, a * d.y}, {b * d.x, b * d.y}, c};
}

// Grows the dot by the ring on each side: x 11.8, y -0.7 and 6.9 square. It reaches past the
// picture's edge, where it is simply cut off.
Rect badgeClearing() {
    return {badgeDot.x - badgeRing, badgeDot.y - badgeRing, badgeDot.width + 2 * badgeRing,
            badgeDot.height + 2 * badgeRing};
}

namespace {

// A number as SVG wants it whatever the process's locale: a point, at most four decimals.
std::string number(double v) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::round(v * 1e4) / 1e4,
                                   std::chars_format::fixed, 4)
                         .ptr;
    // Four decimals are written each time, so a point is present and stops the trimming of zeros:
    // "18.0000" becomes "18", not "18." or "1". A tiny negative such as -0.00001 rounds to "-0"
    // and is returned as "0".
    std::string out(buffer, end);
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    return out == "-0" ? "0" : out;
}

// Each call begins with its own M and closes with Z, so several shapes can follow one another in a
// single path string.
void appendShape(std::string& d, const std::vector<Point>& points) {
    for (std::size_t i = 0; i < points.size(); ++i)
        d += (i == 0 ? "M" : " L") + number(points[i].x) + " " + number(points[i].y);
    d += " Z";
}

// An ellipse as a closed polyline of 64 points (off the true curve by less than a
// thousandth of a point at the badge's size).
std::string ellipse(const Rect& r, const std::string& fill) {
    std::string points;
    for (int i = 0; i < 64; ++i) {
        const double t = 2 * M_PI * i / 64;
        if (i) points += " ";
        points += number(r.x + r.width / 2 * (1 + std::cos(t))) + "," +
                  number(r.y + r.height / 2 * (1 + std::sin(t)));
    }
    return "<polyline points=\"" + points + "\" fill=\"" + fill + "\"/>";
}

// The one grey of the visible shapes: what a host that does not recolour shows, readable on
// light and dark panels alike.
constexpr const char* kInk = "#808080";

}  // namespace

std::string symbolicSvg(std::optional<double> light, bool badge, bool dimmed) {
    const std::string side = number(size);
    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        side + "\" height=\"" + side + "\" viewBox=\"0 0 " + side + " " + side + "\">\n";
    // The plain mark needs neither a mask nor definitions, and the path below must refer to the
    // mask under this same condition.
    const bool masked = light || badge;
    if (masked) {
        svg += "<defs>\n";
        // The mask keeps what the drawing keeps: white where the mark stays whole, less opaque
        // where the band removes its share, black in the badge's ring.
        std::string keep = "#fff";
        if (light) {
            const auto b = band(*light);
            svg += "<linearGradient id=\"band\" gradientUnits=\"userSpaceOnUse\" x1=\"" +
                   number(b.from.x) + "\" y1=\"" + number(b.from.y) + "\" x2=\"" + number(b.to.x) +
                   "\" y2=\"" + number(b.to.y) + "\">\n";
            // The mask holds what remains, so removed opacity is inverted: 0.65 at the centre
            // leaves 0.35, and the edges stay at 1. SVG continues the end stops outward by
            // default, so the mark outside the band stays whole.
            for (const auto& stop : bandStops)
                svg += "<stop offset=\"" + number(stop.offset) +
                       "\" stop-color=\"#fff\" stop-opacity=\"" + number(1 - stop.alpha) + "\"/>\n";
            svg += "</linearGradient>\n";
            keep = "url(#band)";
        }
        svg += "<mask id=\"cut\" maskUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"" + side +
               "\" height=\"" + side + "\">\n<polyline points=\"0,0 " + side + ",0 " + side + "," +
               side + " 0," + side + "\" fill=\"" + keep + "\"/>\n";
        // Painted after the full-size square, because later shapes cover earlier ones in a mask;
        // black removes the mark beneath it.
        if (badge) svg += ellipse(badgeClearing(), "#000") + "\n";
        svg += "</mask>\n</defs>\n";
    }
    // The opacity sits on a group around mark and badge, so both fade together.
    if (dimmed) svg += "<g opacity=\"" + number(dimmedAlpha) + "\">\n";
    std::string d;
    appendShape(d, lowerShape());
    d += " ";
    appendShape(d, upperShape());
    svg += "<path fill=\"" + std::string(kInk) + "\" d=\"" + d + "\"" +
           (masked ? " mask=\"url(#cut)\"" : "") + "/>\n";
    // After the band, so the badge is never dimmed by it.
    if (badge) {
        svg += "<circle cx=\"" + number(badgeDot.x + badgeDot.width / 2) + "\" cy=\"" +
               number(badgeDot.y + badgeDot.height / 2) + "\" r=\"" + number(badgeDot.width / 2) +
               "\" fill=\"" + kInk + "\"/>\n";
    }
    if (dimmed) svg += "</g>\n";
    svg += "</svg>\n";
    return svg;
}

// Each distinct picture gets its own name: prefix "app", frame 3 with a badge gives
// "app-mark-3-badge-symbolic". Any negative frame reads as "plain".
std::string iconName(const std::string& prefix, std::int64_t frame, bool badge, bool dimmed) {
    std::string name = prefix + "-mark-" + (frame < 0 ? "plain" : std::to_string(frame));
    if (badge) name += "-badge";
    if (dimmed) name += "-dimmed";
    return name + "-symbolic";
}

}  // namespace nimbal::MarkGeometry

/*
 * Builds the application icon as one string: a rounded dark square with the white mark on top, the
 * outlines taken from MarkGeometry. Coordinates stay in the 18-point picture, and the viewBox
 * scales them to 256 pixels.
 */
#include "ShellPolicy/MarkSvg.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "ShellPolicy/MarkGeometry.h"

namespace nimbal::MarkSvg {

namespace {

// A coordinate with at most three decimals, no trailing zeros, never locale-dependent.
std::string number(double value) {
    char buffer[32];
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    // Reached when the text does not fit the buffer; zero keeps the document well formed.
    if (error != std::errc()) return "0";
    std::string text(buffer, end);
    if (text.find('.') != std::string::npos) {
        // Trimming is limited to text with a point, so "10" could not shrink to "1". "18.000"
        // becomes "18." and then "18", while 3.375 stays as it is.
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
}

std::string polygon(const std::vector<MarkGeometry::Point>& points) {
    std::string d;
    for (const auto& p : points) {
        // The empty string marks the first vertex, which must be a move; the rest are lines.
        d += d.empty() ? "M" : "L";
        d += number(p.x) + " " + number(p.y);
    }
    return d + "Z";
}

std::string hexColour(const std::array<int, 3>& rgb) {
    // Seven characters and the terminator; masking each channel to 8 bits keeps it at two digits.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0] & 0xff, rgb[1] & 0xff, rgb[2] & 0xff);
    return text;
}

}  // namespace

std::string icon() {
    const std::string side = number(MarkGeometry::size);
    // The corner radius is 18 × 48/256 = 3.375 points, which comes to 48 pixels at this size.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
           "\" width=\"256\" height=\"256\">\n"
           "  <rect width=\"" +
           side + "\" height=\"" + side + "\" rx=\"" +
           number(MarkGeometry::size * MarkGeometry::iconCornerRadius) + "\" fill=\"" +
           hexColour(MarkGeometry::iconBackground) +
           "\"/>\n"
           // Both shapes in one path under the nonzero rule, as the cairo drawing fills them.
           "  <path fill=\"#ffffff\" d=\"" +
           polygon(MarkGeometry::lowerShape()) + polygon(MarkGeometry::upperShape()) +
           "\"/>\n"
           "</svg>\n";
}

}  // namespace nimbal::MarkSvg

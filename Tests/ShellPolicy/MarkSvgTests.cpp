#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ShellPolicy/MarkGeometry.h"
#include "ShellPolicy/MarkSvg.h"

using namespace nimbal;

namespace {

std::vector<MarkGeometry::Point> pointsOf(const std::string& subpath) {
    std::vector<MarkGeometry::Point> out;
    const std::regex pair("[ML](-?[0-9.]+) (-?[0-9.]+)");
    for (std::sregex_iterator it(subpath.begin(), subpath.end(), pair), end; it != end; ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    return out;
}

}  // namespace

// The document is the mark's two shapes, to a thousandth of a point, over the icon's dark
// rounded square, the same fractions the icon set's bitmaps are drawn with.
TEST(MarkSvg, DrawsTheMarksShapesOverTheIconsSquare) {
    const std::string svg = MarkSvg::icon();
    EXPECT_NE(svg.find("viewBox=\"0 0 18 18\""), std::string::npos) << svg;
    EXPECT_NE(svg.find("<rect width=\"18\" height=\"18\" rx=\"3.375\" fill=\"#0a0f19\"/>"),
              std::string::npos)
        << svg;
    std::smatch d;
    ASSERT_TRUE(std::regex_search(svg, d, std::regex("<path fill=\"#ffffff\" d=\"([^\"]*)\"/>")))
        << svg;
    const std::string path = d[1];
    ASSERT_EQ(std::count(path.begin(), path.end(), 'Z'), 2) << path;
    const std::string first = path.substr(0, path.find('Z'));
    const std::string second = path.substr(path.find('Z') + 1);
    const struct {
        std::vector<MarkGeometry::Point> drawn, expected;
    } shapes[] = {{pointsOf(first), MarkGeometry::lowerShape()},
                  {pointsOf(second), MarkGeometry::upperShape()}};
    for (const auto& shape : shapes) {
        ASSERT_EQ(shape.drawn.size(), shape.expected.size()) << path;
        for (std::size_t i = 0; i < shape.drawn.size(); ++i) {
            EXPECT_NEAR(shape.drawn[i].x, shape.expected[i].x, 0.0005) << i;
            EXPECT_NEAR(shape.drawn[i].y, shape.expected[i].y, 0.0005) << i;
        }
    }
}

// The page's logo is this document, committed. After a change to the mark, copy the build's
// share/icons/hicolor/scalable/apps/<id>.svg over host/public/icon.svg.
TEST(MarkSvg, ThePagesLogoIsTheDocument) {
    std::ifstream file(std::string(NIMBAL_SOURCE_DIR) + "/host/public/icon.svg");
    ASSERT_TRUE(file) << "host/public/icon.svg";
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), MarkSvg::icon());
}

#pragma once
// The application icon as an SVG document, written from MarkGeometry: the scalable icon the
// desktop shows and the studio page's logo (host/public/icon.svg, committed as this text).
#include <string>

namespace nimbal::MarkSvg {

// The whole document, in the picture's own points (viewBox 0 0 18 18), ending in a newline.
std::string icon();

}  // namespace nimbal::MarkSvg

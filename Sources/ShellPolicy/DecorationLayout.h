#pragma once
// Which window buttons the desktop wants, in which order and on which side: GTK's
// "gtk-decoration-layout", e.g. "menu:minimize,maximize,close" (start side, a colon, end side).
#include <string>
#include <string_view>
#include <vector>

namespace nimbal::DecorationLayout {

enum class Button { close, minimize, maximize };

struct Layout {
    std::vector<Button> start;  // the left side, left to right
    std::vector<Button> end;    // the right side, left to right
    bool operator==(const Layout&) const = default;
};

// Names we do not draw ("icon", "menu", "appmenu", "spacer", unknown ones) are skipped, and a
// button named twice is kept only where it first appears. Without a colon every name is on
// the start side, as GTK reads it.
Layout parse(std::string_view setting);

// The room the buttons take at each side of the page's title band, in CSS pixels, as the
// style sheet the page reads: ":root { --window-buttons-start: 88px; --window-buttons-end: 0px; }".
std::string pageStyle(int startRoom, int endRoom);

}  // namespace nimbal::DecorationLayout

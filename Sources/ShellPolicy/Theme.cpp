/*
 * Turns a theme mode into its stored name and its colours, and stored text back into a mode.
 * Parsing a raw name rejects unknown text, while reading the saved setting falls back to dark.
 */
#include "ShellPolicy/Theme.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nimbal::Theme {

std::string_view rawValue(Mode mode) {
    return mode == Mode::light ? "light" : "dark";
}

std::optional<Mode> modeFromRaw(std::string_view raw) {
    if (raw == "dark") return Mode::dark;
    if (raw == "light") return Mode::light;
    return std::nullopt;
}

std::string Color::cssHex() const {
    // Components are meant to be within 0 to 1; clamping keeps the text six digits anyway.
    auto byte = [](double c) {
        return static_cast<unsigned>(std::clamp(std::round(c * 255.0), 0.0, 255.0));
    };
    char text[8];
    // Seven characters and the terminator fill `text` exactly; a colour made from bytes 10, 15, 25
    // gives "#0a0f19".
    std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(red), byte(green), byte(blue));
    return text;
}

Color canvas(Mode mode) {
    return mode == Mode::light ? canvasLight : canvasDark;
}

Color dim(Mode mode) {
    return mode == Mode::light ? dimLight : dimDark;
}

Mode savedFrom(const std::optional<std::string>& resolvedTheme) {
    return resolvedTheme == "light" ? Mode::light : Mode::dark;
}

}  // namespace nimbal::Theme

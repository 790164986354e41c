#pragma once
// The window's two themes and the colours that paint the window and the placeholder page.
#include <optional>
#include <string>
#include <string_view>

namespace nimbal::Theme {

enum class Mode { dark, light };

// "dark" or "light".
std::string_view rawValue(Mode mode);
// The mode with that exact raw value, absent for anything else.
std::optional<Mode> modeFromRaw(std::string_view raw);

// An opaque sRGB colour, components 0 to 1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;

    // From 0-255 components.
    static constexpr Color fromBytes(int r, int g, int b) {
        return Color{r / 255.0, g / 255.0, b / 255.0};
    }
    // "#rrggbb" in lower case, each component times 255 rounded half away from zero.
    std::string cssHex() const;
    bool operator==(const Color&) const = default;
};

inline constexpr Color canvasDark = Color::fromBytes(10, 15, 25);
inline constexpr Color canvasLight = Color::fromBytes(207, 213, 221);
inline constexpr Color dimDark = Color::fromBytes(140, 151, 168);
inline constexpr Color dimLight = Color::fromBytes(63, 74, 91);

// The window and under-page background for a mode.
Color canvas(Mode mode);
// The placeholder page's text colour for a mode.
Color dim(Mode mode);

// The theme remembered under the defaults key "ResolvedTheme": "light" is light, anything
// else (or nothing) is dark.
inline constexpr std::string_view savedDefaultsKey = "ResolvedTheme";
Mode savedFrom(const std::optional<std::string>& resolvedTheme);

}  // namespace nimbal::Theme

/*
 * Pins the theme's mode strings, its fixed colours with their CSS hex text, and the step that
 * turns a stored preference into a mode. The tables hold their own inputs and no state passes
 * between tests. Unknown text gives no mode when it is parsed, yet falls back to dark when it is
 * read as a saved preference.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/Theme.h"

using namespace nimbal;
using Theme::Color;
using Theme::Mode;

TEST(Theme, ModeRawValuesRoundTrip) {
    EXPECT_EQ(Theme::rawValue(Mode::dark), "dark");
    EXPECT_EQ(Theme::rawValue(Mode::light), "light");
    EXPECT_EQ(Theme::modeFromRaw("dark"), Mode::dark);
    EXPECT_EQ(Theme::modeFromRaw("light"), Mode::light);
    // Near misses: a change of case or a trailing space is enough to lose the match.
    for (const char* raw : {"", "Light", "DARK", "light ", "system"})
        EXPECT_EQ(Theme::modeFromRaw(raw), std::nullopt) << raw;
}

TEST(Theme, ColoursAndTheirCssHex) {
    struct Case {
        Color color;
        const char* hex;
    } cases[] = {
        {Theme::canvasDark, "#0a0f19"},
        {Theme::canvasLight, "#cfd5dd"},
        {Theme::dimDark, "#8c97a8"},
        {Theme::dimLight, "#3f4a5b"},
        {Color{0, 0, 0}, "#000000"},
        {Color{1, 1, 1}, "#ffffff"},
        {Color{0.5, 0.25, 0.75}, "#8040bf"},  // 127.5 rounds up, 191.25 down
        {Color{1.0 / 255, 10.4 / 255, 254.6 / 255}, "#010aff"},
    };
    // Channels are scaled by 255, rounded and written as two lower-case digits, so 10.4 / 255
    // becomes 10, then "0a".
    for (const auto& c : cases) EXPECT_EQ(c.color.cssHex(), c.hex);
}

TEST(Theme, ColoursPerMode) {
    EXPECT_EQ(Theme::canvas(Mode::dark).cssHex(), "#0a0f19");
    EXPECT_EQ(Theme::canvas(Mode::light).cssHex(), "#cfd5dd");
    EXPECT_EQ(Theme::dim(Mode::dark).cssHex(), "#8c97a8");
    EXPECT_EQ(Theme::dim(Mode::light).cssHex(), "#3f4a5b");
}

TEST(Theme, SavedThemeIsLightOnlyForExactlyLight) {
    struct Case {
        std::optional<std::string> stored;
        Mode expected;
    } cases[] = {
        {"light", Mode::light}, {"dark", Mode::dark},  {std::nullopt, Mode::dark},
        {"", Mode::dark},       {"Light", Mode::dark}, {"light\n", Mode::dark},
    };
    // An absent value prints as "(absent)", so a failure there can be told from one on the empty
    // string.
    for (const auto& c : cases)
        EXPECT_EQ(Theme::savedFrom(c.stored), c.expected) << c.stored.value_or("(absent)");
    EXPECT_EQ(Theme::savedDefaultsKey, "ResolvedTheme");
}

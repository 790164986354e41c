/*
 * Checks how a GTK button layout setting is split into the buttons at the window's start and end,
 * how the widths of both sides reach the page as CSS variables, and where the title buttons are
 * placed. The layout cases also fix what is dropped: unknown names, wrong case and repeats. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/DecorationLayout.h"
#include "ShellPolicy/WindowMetrics.h"

using namespace nimbal;
using DecorationLayout::Button;
using DecorationLayout::Layout;

TEST(DecorationLayout, ReadsTheButtonsTheirOrderAndTheirSide) {
    constexpr auto close = Button::close;
    constexpr auto min = Button::minimize;
    constexpr auto max = Button::maximize;
    struct Case {
        const char* setting;
        // The first list is the start side, left of the colon; the second is the end side.
        Layout layout;
    } cases[] = {
        {"menu:minimize,maximize,close", {{}, {min, max, close}}},
        {"close,minimize,maximize:", {{close, min, max}, {}}},
        {"close:maximize", {{close}, {max}}},
        {":close", {{}, {close}}},
        {"icon:", {{}, {}}},
        {"", {{}, {}}},
        {"close,maximize", {{close, max}, {}}},  // no colon: all at the start, as GTK reads it
        {"appmenu,spacer: minimize , close", {{}, {min, close}}},
        {"close:close,maximize,minimize,maximize", {{close}, {max, min}}},  // each button once
        {"Close:MAXIMIZE", {{}, {}}},                                       // names are lower case
        {"close:minimize:maximize", {{close}, {}}},  // "minimize:maximize" names nothing we draw
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(DecorationLayout::parse(c.setting), c.layout);
    }
}

TEST(DecorationLayout, PageStyleGivesBothSidesRoom) {
    EXPECT_EQ(DecorationLayout::pageStyle(120, 0),
              ":root { --window-buttons-start: 120px; --window-buttons-end: 0px; }");
    // A negative width is clamped, so -3 gives 0px, while 44 passes unchanged.
    EXPECT_EQ(DecorationLayout::pageStyle(-3, 44),
              ":root { --window-buttons-start: 0px; --window-buttons-end: 44px; }");
}

TEST(WindowMetrics, TitleButtonsOfOneSideFollowTheWindowButtonRule) {
    const auto one = WindowMetrics::titleButtons(1, 24, 30);
    // Stops here on a wrong count, since one[0] is read next.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (WindowMetrics::Point{16, 12}));
    const auto two = WindowMetrics::titleButtons(2, 25, 30);  // 11.5 rounds up
    // The second button lies one step of 30 after the first: 16 + 30 = 46.
    EXPECT_EQ(two, (std::vector<WindowMetrics::Point>{{16, 12}, {46, 12}}));
    EXPECT_TRUE(WindowMetrics::titleButtons(0, 24, 30).empty());
}

/*
 * Checks which action a title bar click setting leads to. "minimize" and "none" have results of
 * their own; the other values tried, among them an unknown word, an empty string and no setting,
 * end in zoom.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/TitlebarClick.h"

using namespace nimbal;
using TitlebarClick::Action;

TEST(TitlebarClick, DesktopSettingMapsOntoZoomMinimiseOrNothing) {
    struct Case {
        std::optional<std::string_view> setting;
        Action action;
    } cases[] = {
        {"toggle-maximize", Action::zoom},
        {"minimize", Action::minimize},
        {"none", Action::none},
        {"lower", Action::zoom},
        {"menu", Action::zoom},
        {"Minimize", Action::zoom},  // the setting's values are lower case
        {"", Action::zoom},
        {std::nullopt, Action::zoom},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting.value_or("(none)")));
        EXPECT_EQ(TitlebarClick::forSetting(c.setting), c.action);
    }
}

/*
 * Checks which titlebar action each desktop setting gives; any value other than exact "minimize"
 * or "none", or no value, expects maximize.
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
        {"toggle-maximize", Action::maximize},
        {"minimize", Action::minimize},
        {"none", Action::none},
        {"lower", Action::maximize},
        {"menu", Action::maximize},
        {"Minimize", Action::maximize},  // the setting's values are lower case
        {"", Action::maximize},
        {std::nullopt, Action::maximize},
    };
    for (const auto& c : cases) {
        // A missing setting is traced as "(none)", which keeps it apart from the real value
        // "none".
        SCOPED_TRACE(std::string(c.setting.value_or("(none)")));
        EXPECT_EQ(TitlebarClick::forSetting(c.setting), c.action);
    }
}

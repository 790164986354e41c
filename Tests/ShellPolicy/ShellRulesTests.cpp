#include <gtest/gtest.h>

#include "ShellPolicy/ShellRules.h"

using namespace nimbal;

TEST(ShellRules, RefreshIntervals) {
    EXPECT_EQ(ShellPolicy::statusRefreshInterval(true), std::nullopt);
    EXPECT_EQ(ShellPolicy::statusRefreshInterval(false), std::optional<double>(5.0));
    EXPECT_EQ(ShellPolicy::openMenuRefreshInterval, 1.0);
}

TEST(ShellRules, KeepRunningDecidesQuitAndMenuBarItem) {
    const Hotkey hk{40, 2304, "⌥⌘K"};
    struct Case {
        AppPrefs prefs;
        bool quits, showsItem;
    } cases[] = {
        {AppPrefs{}, false, true},
        {AppPrefs{true, hk}, false, true},
        {AppPrefs{false, std::nullopt}, true, false},
        {AppPrefs{false, hk}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShellPolicy::quitsWhenLastWindowCloses(c.prefs), c.quits);
        EXPECT_EQ(ShellPolicy::showsTrayItem(c.prefs), c.showsItem);
    }
}

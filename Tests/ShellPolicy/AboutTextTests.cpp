#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ShellPolicy/AboutText.h"

namespace nimbal {
namespace {

TEST(AboutText, YearComesFromADateBasedVersionElseTheCurrentYear) {
    struct Case {
        std::string version;
        std::string year;
    };
    const std::vector<Case> cases = {
        {"2026.3", "2026"},
        {"2024", "2024"},
        {"20251231", "2025"},
        {"1999-beta", "1999"},
        {"1.2", "1987"},
        {"", "1987"},
        {"202", "1987"},
        {"202a.1", "1987"},
        {"v2026", "1987"},
        {"2 026", "1987"},
        {"-202", "1987"},
        // Digits of another script are numbers too.
        {"\u0662\u0660\u0662\u0666.1", "\u0662\u0660\u0662\u0666"},
        // Four characters, not four bytes: "é" as e plus a combining accent is one.
        {"e\u03012026", "1987"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AboutText::copyrightYear(c.version, 1987), c.year) << "version " << c.version;
}

TEST(AboutText, CopyrightLineNamesYearAndLab) {
    EXPECT_EQ(AboutText::copyrightLine("2026.3", 2031, "Nimbal Labs"), "© 2026 Nimbal Labs");
    EXPECT_EQ(AboutText::copyrightLine("1.2", 2031, "Acme"), "© 2031 Acme");
}

}  // namespace
}  // namespace nimbal

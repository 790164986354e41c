/*
 * Covers three steps of timing output: the environment switch that turns it on, the text of one
 * line, and the filter for events whose name and milliseconds arrive as JSON. The tests share
 * nothing and hand over plain values, with no real clock or process environment involved. The
 * filter returns a name and a number, the same kinds of value that the line formatter takes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ShellPolicy/TimingFormat.h"

using namespace nimbal;
using nlohmann::json;

TEST(TimingFormat, EnabledOnlyByExactlyOne) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        bool expected;
    } cases[] = {
        {{{"NIMBAL_TIMING", "1"}}, true},
        {{{"NIMBAL_TIMING", "1"}, {"PATH", "/bin"}}, true},
        {{}, false},
        {{{"NIMBAL_TIMING", "0"}}, false},
        {{{"NIMBAL_TIMING", "true"}}, false},
        {{{"NIMBAL_TIMING", ""}}, false},
        {{{"NIMBAL_TIMING", " 1"}}, false},
        {{{"NIMBAL_TIMING", "01"}}, false},
        {{{"nimbal_timing", "1"}}, false},
    };
    // The value is compared as text, not read as a number, so " 1" and "01" leave timing off. The
    // key's case counts too.
    for (const auto& c : cases) EXPECT_EQ(TimingFormat::enabled(c.env), c.expected);
    EXPECT_EQ(TimingFormat::environmentKey, "NIMBAL_TIMING");
}

// The start offset is in seconds and the page value already in milliseconds: 1.2346 is printed as
// 1235 ms, while a page value of 12.4 is printed as 12 ms.
TEST(TimingFormat, LinesRoundHalvesAwayFromZero) {
    struct Case {
        std::string name;
        double sinceStart;
        std::optional<double> pageMs;
        std::string expected;
    } cases[] = {
        {"process-start", 0, std::nullopt, "[timing] process-start +0 ms"},
        {"launched", 0.0004, std::nullopt, "[timing] launched +0 ms"},
        {"launched", 0.0005, std::nullopt, "[timing] launched +1 ms"},
        {"window-shown", 1.2344, std::nullopt, "[timing] window-shown +1234 ms"},
        {"window-shown", 1.2346, std::nullopt, "[timing] window-shown +1235 ms"},
        {"backend-ready", 61.5, std::nullopt, "[timing] backend-ready +61500 ms"},
        {"page boot", 0.25, 0.5, "[timing] page boot +250 ms (page 1 ms)"},
        {"page boot", 0.25, 0.4, "[timing] page boot +250 ms (page 0 ms)"},
        {"page first-paint", 2, 12.4, "[timing] page first-paint +2000 ms (page 12 ms)"},
        {"page x", 0, 0, "[timing] page x +0 ms (page 0 ms)"},
    };
    // A page value of 0 still prints its bracketed part; only an absent one leaves it out.
    for (const auto& c : cases)
        EXPECT_EQ(TimingFormat::line(c.name, c.sinceStart, c.pageMs), c.expected);
}

// A name starts with a lower-case letter, goes on with lower-case letters, digits or hyphens, and
// has at most 40 characters. The milliseconds must be a finite number from 0 up to, but not
// including, 86'400'000.
TEST(TimingFormat, PageEventsValidateNameAndMilliseconds) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        // Both inputs stay JSON so that wrong types can reach the check: "12", true and null are
        // refused, not converted.
        json name, ms;
        bool accepted;
    } cases[] = {
        {"first-paint", 12.4, true},
        {"a", 0, true},
        {"boot2-done", 86'399'999.9, true},
        {std::string(40, 'a'), 1, true},
        {"x", 7, true},  // an integer number
        {std::string(41, 'a'), 1, false},
        {"", 1, false},
        {"First-paint", 1, false},
        {"1st-paint", 1, false},
        {"-paint", 1, false},
        {"first_paint", 1, false},
        {"first paint", 1, false},
        {"caf\u00e9", 1, false},
        {"a.b", 1, false},
        {"paint", -1, false},
        {"paint", -0.001, false},
        {"paint", 86'400'000, false},
        {"paint", inf, false},
        {"paint", -inf, false},
        {"paint", nan, false},
        {"paint", "12", false},
        {"paint", true, false},
        {"paint", nullptr, false},
        {json::array({"paint"}), 1, false},
        {42, 1, false},
        {nullptr, 1, false},
    };
    for (const auto& c : cases) {
        const auto event = TimingFormat::pageEvent(c.name, c.ms);
        // JSON has no infinity or NaN, so dump() shows those rows' milliseconds as null.
        EXPECT_EQ(event.has_value(), c.accepted) << c.name.dump() << " " << c.ms.dump();
        // Only rows meant to pass are unpacked. If a row such as 42 were accepted by mistake,
        // get<std::string>() would throw and hide the plain failure above.
        if (event && c.accepted) {
            EXPECT_EQ(event->first, c.name.get<std::string>());
            EXPECT_EQ(event->second, c.ms.get<double>());
        }
    }
}

/*
 * Feeds StatusMenuOpening the events that different menu hosts send and checks when an opening
 * begins and ends. An ask to show the menu opens it until a quiet time runs out. A report that it
 * opened removes that limit, and it then stays open until a close, or until another ask begins the
 * next opening. The caller passes the time in, so nothing here sleeps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ShellPolicy/StatusMenuOpening.h"

using namespace nimbal;
using Event = StatusMenuOpening::Event;
using namespace std::chrono_literals;

namespace {

// One step of a host's traffic: what it sends (or only time passing) at `at` seconds, whether
// that begins an opening, and whether the menu counts as open after it.
struct Step {
    std::optional<Event> event;  // absent: the quiet time is checked
    double at;
    bool begins;
    bool open;
};

}  // namespace

TEST(StatusMenuOpening, EachHostsSequenceOfEvents) {
    // In seconds, so that the steps move with the constant. With less than one second, the traffic
    // step at quiet - 1 would come before the ask.
    const double quiet = std::chrono::duration<double>(StatusMenuOpening::quietClose).count();
    // An ask at 0 followed by traffic at quiet - 1 moves the end to 2 * quiet - 1: the menu is
    // still open at quiet + 0.5 and closed at exactly 2 * quiet - 1. Once an opening was both
    // asked for and reported, a further ask begins a new one, which has a quiet time again.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"asks on every opening, never reports: each ask is an opening",
         {{Event::aboutToShow, 0, true, true},
          {Event::aboutToShow, 1, true, true},
          {Event::aboutToShow, 2, true, true}}},
        {"asks only: quiet for the quiet time ends the opening",
         {{Event::aboutToShow, 0, true, true},
          {std::nullopt, quiet - 0.5, false, true},
          {std::nullopt, quiet, false, false},
          {Event::aboutToShow, quiet + 10, true, true}}},
        {"asks only: later calls on the menu keep it open",
         {{Event::aboutToShow, 0, true, true},
          {Event::traffic, quiet - 1, false, true},
          {std::nullopt, quiet + 0.5, false, true},
          {std::nullopt, 2 * quiet - 1, false, false}}},
        {"traffic after the quiet time does not reopen it",
         {{Event::aboutToShow, 0, true, true},
          {Event::traffic, quiet + 1, false, false},
          {std::nullopt, quiet + 2, false, false}}},
        {"asks, then reports: one opening, kept until closed",
         {{Event::aboutToShow, 0, true, true},
          {Event::opened, 0.1, false, true},
          {std::nullopt, 100, false, true},
          {Event::closed, 101, false, false},
          {Event::aboutToShow, 102, true, true},
          {Event::opened, 102, false, true}}},
        {"reports, then asks: one opening",
         {{Event::opened, 0, true, true},
          {Event::aboutToShow, 0.1, false, true},
          {Event::closed, 1, false, false}}},
        {"reports only, never closes: each report is an opening",
         {{Event::opened, 0, true, true}, {Event::opened, 50, true, true}}},
        {"asked, reported and asked again without a close: the next opening",
         {{Event::aboutToShow, 0, true, true},
          {Event::opened, 0, false, true},
          {Event::aboutToShow, 5, true, true},
          {std::nullopt, 5 + quiet, false, false}}},
        {"closed or traffic while closed change nothing",
         {{Event::closed, 0, false, false},
          {Event::traffic, 1, false, false},
          {Event::aboutToShow, 2, true, true},
          {Event::closed, 3, false, false},
          {Event::closed, 4, false, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusMenuOpening menu;
        // A made-up time point, so the results do not depend on the real clock or on how fast the
        // test runs.
        const auto start = StatusMenuOpening::Clock::time_point{} + 1000s;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at);
            const auto now = start + std::chrono::duration_cast<StatusMenuOpening::Clock::duration>(
                                         std::chrono::duration<double>(step.at));
            bool begins = false;
            // An event goes to on, which tells whether it began an opening; expire just applies
            // the passing of time, so begins stays false.
            if (step.event)
                begins = menu.on(*step.event, now);
            else
                menu.expire(now);
            EXPECT_EQ(begins, step.begins);
            EXPECT_EQ(menu.open(), step.open);
            // An opening the host did not report ends by the quiet time; a reported one waits.
            if (menu.open() && menu.closesAt()) {
                // Strictly later: at the end itself the menu already counts as closed.
                EXPECT_GT(*menu.closesAt(), now);
            }
        }
    }
}

TEST(StatusMenuOpening, OnlyAnUnreportedOpeningHasAnEnd) {
    const auto t = StatusMenuOpening::Clock::time_point{} + 1000s;
    StatusMenuOpening menu;
    EXPECT_EQ(menu.closesAt(), std::nullopt);
    menu.on(Event::aboutToShow, t);
    EXPECT_EQ(menu.closesAt(), t + StatusMenuOpening::quietClose);
    // Traffic two seconds later starts the quiet time afresh from that moment.
    menu.on(Event::traffic, t + 2s);
    EXPECT_EQ(menu.closesAt(), t + 2s + StatusMenuOpening::quietClose);
    // The report takes the end away, and the close below must not bring an old one back.
    menu.on(Event::opened, t + 2s);
    EXPECT_EQ(menu.closesAt(), std::nullopt);
    menu.on(Event::closed, t + 3s);
    EXPECT_EQ(menu.closesAt(), std::nullopt);
}

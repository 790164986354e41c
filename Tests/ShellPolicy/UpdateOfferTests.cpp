/*
 * Treats an update offer as a small state machine made of a version, a stage and an unseen flag.
 * Rows set up a state, run one step on a copy and compare the whole result, so a field changed by
 * accident fails as well. Further tests check the menu title, accessibility text and badge that
 * follow from such a state. Text cleaning has its own test because versions are trimmed on their
 * way into an offer.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ShellPolicy/UpdateOffer.h"

using namespace nimbal;
using Stage = UpdateOffer::Stage;

namespace {
// Sets the fields directly instead of going through found() or readyOnQuit(), so a test can start
// from an odd state such as unseen with no stage. The version is stored as given, without
// trimming.
UpdateOffer offer(std::optional<std::string> version, std::optional<Stage> stage, bool unseen) {
    UpdateOffer o;
    o.version = std::move(version);
    o.stage = stage;
    o.unseen = unseen;
    return o;
}
}  // namespace

TEST(UpdateOffer, CleanTrimsWhitespaceAndLineBreaks) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {"2.1.0", "2.1.0"},         {"  2.1.0\n", "2.1.0"}, {"\t2.1 beta \r\n", "2.1 beta"},
        {"\u00a02.1\u2028", "2.1"}, {"", std::nullopt},     {" \n\t\r ", std::nullopt},
        {"\u3000", std::nullopt},
    };
    // Only the ends are trimmed: the space inside "2.1 beta" stays. Unicode spaces such as U+00A0
    // and U+3000 count as blank, and text with nothing left gives nullopt, not an empty string.
    for (const auto& c : cases) EXPECT_EQ(UpdateOffer::clean(c.text), c.expected) << c.text;
}

// found() sets unseen to the opposite of its second argument, but changes nothing once an update
// is ready to restart: 3.0 does not replace the waiting 2.0. readyOnQuit() does replace the
// version, even with none when the text is blank, and marks the offer unseen again. finished()
// clears an offer unless it is ready to restart.
TEST(UpdateOffer, Transitions) {
    using Step = std::function<void(UpdateOffer&)>;
    struct Case {
        const char* what;
        UpdateOffer before;
        Step step;
        UpdateOffer after;
    } cases[] = {
        {"found, shown by the updater",
         {},
         [](UpdateOffer& o) { o.found("2.0", true); },
         offer("2.0", Stage::available, false)},
        {"found, left to the shell",
         {},
         [](UpdateOffer& o) { o.found(" 2.0\n", false); },
         offer("2.0", Stage::available, true)},
        {"found with a blank version",
         {},
         [](UpdateOffer& o) { o.found(" \n ", false); },
         offer(std::nullopt, Stage::available, true)},
        {"found again replaces version and seen-ness", offer("2.0", Stage::available, true),
         [](UpdateOffer& o) { o.found("2.1", true); }, offer("2.1", Stage::available, false)},
        {"found while ready to restart", offer("2.0", Stage::readyToRestart, false),
         [](UpdateOffer& o) { o.found("3.0", false); }, offer("2.0", Stage::readyToRestart, false)},
        {"ready on quit after a seen offer", offer("2.0", Stage::available, false),
         [](UpdateOffer& o) { o.readyOnQuit("2.1"); }, offer("2.1", Stage::readyToRestart, true)},
        {"ready on quit when ready", offer("2.0", Stage::readyToRestart, false),
         [](UpdateOffer& o) { o.readyOnQuit(""); },
         offer(std::nullopt, Stage::readyToRestart, true)},
        {"attention", offer("2.0", Stage::readyToRestart, true),
         [](UpdateOffer& o) { o.attention(); }, offer("2.0", Stage::readyToRestart, false)},
        {"seen", offer("2.0", Stage::available, true), [](UpdateOffer& o) { o.seen(); },
         offer("2.0", Stage::available, false)},
        {"seen without an offer", offer(std::nullopt, std::nullopt, true),
         [](UpdateOffer& o) { o.seen(); }, offer(std::nullopt, std::nullopt, true)},
        {"finished after found", offer("2.0", Stage::available, true),
         [](UpdateOffer& o) { o.finished(); }, UpdateOffer{}},
        {"finished with no offer", offer(std::nullopt, std::nullopt, true),
         [](UpdateOffer& o) { o.finished(); }, UpdateOffer{}},
        {"finished after ready on quit", offer("2.0", Stage::readyToRestart, true),
         [](UpdateOffer& o) { o.finished(); }, offer("2.0", Stage::readyToRestart, true)},
    };
    for (const auto& c : cases) {
        // The step changes its argument, so it works on a copy and leaves the row's starting state
        // as written.
        UpdateOffer o = c.before;
        c.step(o);
        EXPECT_EQ(o, c.after) << c.what;
    }
}

// Without a stage there is no title, suffix or badge, even when a version and the unseen flag are
// set. With a stage, the badge follows the flag, and a missing version gives wording that names
// none.
TEST(UpdateOffer, TitlesBadgeAndAccessibility) {
    struct Case {
        UpdateOffer offer;
        std::optional<std::string> title, suffix;
        bool badge;
    } cases[] = {
        {UpdateOffer{}, std::nullopt, std::nullopt, false},
        {offer("2.0", std::nullopt, true), std::nullopt, std::nullopt, false},
        {offer(std::nullopt, Stage::available, true), "Update Available\u2026", "update available",
         true},
        {offer("2.0", Stage::available, false), "Update to 2.0\u2026", "update 2.0 available",
         false},
        {offer(std::nullopt, Stage::readyToRestart, false), "Restart to Install Update",
         "update ready to install", false},
        {offer("2.0", Stage::readyToRestart, true), "Restart to Install 2.0",
         "update 2.0 ready to install", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.offer.menuTitle(), c.title);
        EXPECT_EQ(c.offer.accessibilitySuffix(), c.suffix);
        EXPECT_EQ(c.offer.showsBadge(), c.badge);
    }
}

TEST(UpdateOffer, EqualityAndScheduledUpdates) {
    // A default offer has no version, no stage and nothing unseen, which is the state that
    // finished() returns to.
    EXPECT_EQ(UpdateOffer{}, offer(std::nullopt, std::nullopt, false));
    EXPECT_NE(UpdateOffer{}, offer(std::nullopt, std::nullopt, true));
    EXPECT_NE(offer("2.0", Stage::available, true), offer("2.1", Stage::available, true));
    EXPECT_NE(offer("2.0", Stage::available, true), offer("2.0", Stage::readyToRestart, true));
    // The answer equals the argument for both values.
    EXPECT_TRUE(UpdateOffer::updaterShowsScheduledUpdate(true));
    EXPECT_FALSE(UpdateOffer::updaterShowsScheduledUpdate(false));
}

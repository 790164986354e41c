/*
 * Runs pairs of version strings through compareVersions and isUpgrade and checks that the two
 * agree. The sign of compareVersions must flip when its arguments are swapped, and isUpgrade,
 * which takes the offered version first and the current one second, must accept only a newer
 * offer.
 */
#include <gtest/gtest.h>

#include "Updater/VersionOrder.h"

namespace nimbal::Updater {
namespace {

// Numbers compare by value, so 1.10 follows 1.9 although it sorts first as text. Before a release
// come its dev, a, b and rc forms, in that order.
TEST(VersionOrder, OrdersReleasesAsPeopleReadThem) {
    // older, newer
    const struct {
        const char* older;
        const char* newer;
    } cases[] = {
        {"1.9", "1.10"},
        {"1.0", "1.0.1"},
        {"1.0b1", "1.0"},
        {"1.0a2", "1.0b1"},
        {"1.0a1", "1.0a2"},
        {"1.0b2", "1.0rc1"},
        {"1.0rc1", "1.0"},
        {"0.9", "1.0a1"},
        {"1.0", "2"},
        {"2026.12.21", "2027.1.5"},
        {"1.0 beta 2", "1.0 beta 10"},
        {"1.0dev", "1.0a1"},
        {"9", "10"},
    };
    for (const auto& c : cases) {
        EXPECT_LT(compareVersions(c.older, c.newer), 0) << c.older << " < " << c.newer;
        EXPECT_GT(compareVersions(c.newer, c.older), 0) << c.newer << " > " << c.older;
        EXPECT_TRUE(isUpgrade(c.newer, c.older)) << c.newer << " over " << c.older;
        EXPECT_FALSE(isUpgrade(c.older, c.newer)) << "no downgrade to " << c.older;
    }
}

// Absent trailing parts count as zero, and leading zeros, a leading space or a hyphen before the
// suffix change nothing.
TEST(VersionOrder, SameReleaseWrittenDifferentlyIsEqualAndNeverOffered) {
    const struct {
        const char* a;
        const char* b;
    } cases[] = {{"1.0", "1.0.0"}, {"1", "1.0.0.0"},       {"1.0b1", "1.0.0b1"},
                 {" 2.1", "2.1"},  {"1.0-beta1", "1.0b1"}, {"01.2", "1.2"}};
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), 0) << c.a << " = " << c.b;
        EXPECT_FALSE(isUpgrade(c.a, c.b)) << "the running version is never offered";
    }
}

}  // namespace
}  // namespace nimbal::Updater

/*
 * Checks the Text functions against tables of inputs and expected results: counting and cutting
 * characters, trimming, rounding, formatting, comparing names, changing case and checking UTF-8.
 * Most tests walk one table in a loop and print the failing input, so a new case is usually just a
 * new row. The inputs lean on text where bytes, code points and visible characters disagree, and
 * several rows hold malformed UTF-8. The name comparison also changes ICU's default locale, which
 * is shared by the whole process, and does its comparing on a separate thread for each locale.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "ShellPolicy/Text.h"

using namespace nimbal;

namespace {

// Three emoji held together by two U+200D joiners: five code points and 18 bytes in UTF-8. A cut
// at any of the inner boundaries would split it.
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character
// Kept decomposed, a plain e followed by the combining accent U+0301, so that it differs in bytes
// from the single code point U+00E9.
const std::string eAcute = "e\u0301";                                     // one character

// Reduces a comparison result to -1, 0 or 1, because std::string::compare promises only the sign
// and not the size of its result.
int sign(int v) {
    return (v > 0) - (v < 0);
}

}  // namespace

TEST(Text, CountsAndCutsUserPerceivedCharacters) {
    // The last row is split into two literals because "\xffa" would be read as one hex escape. Its
    // malformed byte counts as one character, and the "a" after it as another.
    struct Case {
        std::string text;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {family, 1},
        {eAcute + eAcute, 2},
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},  // two flags
        {"\r\n", 1},
        {"\xff"
         "a",
         2},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::graphemeCount(c.text), c.count) << c.text;

    // A count beyond the end returns the whole text. Cutting "a" + family + "b" to 2 keeps 19
    // bytes, the "a" and all 18 of the joined emoji.
    struct Cut {
        std::string text;
        std::size_t count;
        std::string expected;
    } cuts[] = {
        {"abc", 2, "ab"},
        {"abc", 5, "abc"},
        {"abc", 0, ""},
        {"a" + family + "b", 2, "a" + family},
        {"a" + eAcute + "b", 2, "a" + eAcute},
        {"x" + family, 1, "x"},
    };
    for (const auto& c : cuts) EXPECT_EQ(Text::graphemePrefix(c.text, c.count), c.expected);
}

TEST(Text, TrimsTheTwoWhitespaceSets) {
    // Trimming stops at the first character outside the set. In " \n a \n " the whitespace set
    // takes the outer spaces and stops at the newlines, so the spaces next to the "a" stay; the
    // wider set goes on to the "a". A malformed byte is kept as text.
    struct Case {
        std::string text, whitespace, whitespaceAndNewlines;
    } cases[] = {
        {"  a b  ", "a b", "a b"},
        {"\t\u00A0\u3000a\u2003", "a", "a"},
        {"\na\n", "\na\n", "a"},
        {"\r\v\f\u0085\u2028\u2029 a \u2029", "\r\v\f\u0085\u2028\u2029 a \u2029", "a"},
        {" \n a \n ", "\n a \n", "a"},
        // Zero-width space is not a separator (category Cf).
        {"\u200Ba\u200B", "\u200Ba\u200B", "\u200Ba\u200B"},
        {"   ", "", ""},
        {"", "", ""},
        {" \xff ", "\xff", "\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::trimWhitespace(c.text), c.whitespace) << c.text;
        EXPECT_EQ(Text::trimWhitespaceAndNewlines(c.text), c.whitespaceAndNewlines) << c.text;
    }
}

TEST(Text, RoundsHalfAwayFromZeroAndClamps) {
    // 0.49999999999999994 catches rounding done as floor(value + 0.5), since that sum is already
    // 1.0 as a double. The last row's literal, 2^53 + 1, has no double of its own and becomes 2^53
    // before the call. NaN gives 0, and values out of range give the nearest limit.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        double value;
        std::int64_t expected;
    } cases[] = {
        {2.5, 3},
        {-2.5, -3},
        {0.4, 0},
        {-0.4, 0},
        {49.5, 50},
        {0.49999999999999994, 0},
        {1e30, max},
        {-1e30, min},
        {std::numeric_limits<double>::infinity(), max},
        {-std::numeric_limits<double>::infinity(), min},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {9007199254740993.0, 9007199254740992},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text::roundHalfAwayFromZero(c.value), c.expected) << c.value;
}

TEST(Text, FormatsOneDecimal) {
    // The 0.25 row differs from roundHalfAwayFromZero, which takes ties outwards. 1e300 comes out
    // as 2^63, the double nearest to the largest 64-bit integer, and not as 301 digits.
    struct Case {
        double value;
        const char* expected;
    } cases[] = {
        {1.0, "1.0"},    {1.58, "1.6"},
        {1.5832, "1.6"}, {0.25, "0.2"},  // exactly representable tie: to even, as printf does
        {1.05, "1.1"},                   // 1.05 is slightly above the tie as a double
        {-3.14, "-3.1"}, {1e300, "9223372036854775808.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::oneDecimal(c.value), c.expected) << c.value;
}

// The sort keys order as the comparison does: each case is checked both ways.
TEST(Text, ComparesNamesLikeAFileManagerInEveryLocale) {
    // Digits compare by value, so 9 comes before 10. Names differing only in case must tie at 0,
    // and their sort keys must then be equal too.
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"Model 9", "Model 10", -1},
        {"model2b", "model10a", -1},
        {"alpha", "Beta", -1},
        {"Beta", "alpha", 1},
        {"abc", "ABC", 0},
        {"Qwen 7B", "qwen 7b", 0},
        {"resume", "r\u00E9sum\u00E9", -1},  // accents still count
        {"", "a", -1},
        {"Model 10", "Model 10 B", -1},
        {"Bench Model 00999", "Bench Model 01000", -1},
        {"\u00C5ngstr\u00F6m", "angstrom", 1},
    };
    // LANG=C reads as en_US_POSIX; each locale gets a fresh thread, so a fresh collator.
    for (const char* locale : {"en_US_POSIX", "en_US", "de_DE", "sv_SE", "tr_TR", "ja_JP", ""}) {
        // ICU calls do nothing when handed a status that already holds a failure, so it starts at
        // zero for each locale.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(locale), status);
        ASSERT_TRUE(U_SUCCESS(status)) << locale;
        // Joined at once, so the default locale never changes while names are being compared, and
        // the references captured by the lambda stay valid.
        std::thread([&] {
            for (const auto& c : cases) {
                EXPECT_EQ(sign(Text::compareNames(c.a, c.b)), c.expected)
                    << locale << ": " << c.a << " vs " << c.b;
                EXPECT_EQ(sign(Text::nameSortKey(c.a).compare(Text::nameSortKey(c.b))), c.expected)
                    << "sort keys, " << locale << ": " << c.a << " vs " << c.b;
            }
        }).join();
    }
}

TEST(Text, ComparesCodePointsOfComposedForms) {
    // U+1F600 starts with the surrogate D83D in UTF-16, which is below FFFD, so comparing units
    // would turn that row round. Case counts here, unlike in compareNames: "B" (0x42) comes before
    // "a" (0x61).
    struct Case {
        std::string a, b;
        int expected;
    } cases[] = {
        {"\u00E9", eAcute, 0}, {"B", "a", -1},
        {"a", "\u00E9", -1},   {"\uFFFD", "\U0001F600", -1},  // code points, not UTF-16 units
        {"", "", 0},           {"ab", "a", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(Text::compareCodePoints(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(Text, ChangesCase) {
    // Case mapping can change the length: ß becomes SS, and İ becomes i plus U+0307. When the
    // first character has no case, as with the family emoji, lowerFirst leaves the "A" after it
    // alone.
    struct Case {
        std::string text, lowerFirst, upper;
    } cases[] = {
        {"Generating", "generating", "GENERATING"},
        {"Loading 5%", "loading 5%", "LOADING 5%"},
        {"ÉCOLE Ready", "éCOLE Ready", "ÉCOLE READY"},
        {"straße", "straße", "STRASSE"},
        {"İI", "i̇I", "İI"},
        {"", "", ""},
        {family + "A", family + "A", family + "A"},
        {"ǅx", "ǆx", "ǄX"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::lowerFirst(c.text), c.lowerFirst) << c.text;
        EXPECT_EQ(Text::upper(c.text), c.upper) << c.text;
    }
}

TEST(Text, ChecksUtf8) {
    // The last row passes its length, since building a string from the bare literal would stop at
    // the NUL. C0 AF would spell "/" in two bytes where one is enough, and F4 90 80 80 would be
    // U+110000.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {family + eAcute, true},
        {"\xff", false},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::isValidUtf8(c.text), c.valid) << c.text;
}

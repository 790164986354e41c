/*
 * Checks both directions of the Exec value in a desktop entry. DesktopEntryExec::value escapes a
 * program path or returns a Problem, which message turns into text for the user, and arguments
 * splits a value back into its argument list. The first test ties the two directions together by a
 * round trip, the second covers paths that cannot be written, and the third feeds arguments with
 * values that value itself need not produce.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/DesktopEntryExec.h"

using namespace nimbal;

namespace {

using Args = std::vector<std::string>;

}  // namespace

// Each path is written as the desktop entry rules want it, and what is written reads back
// as that one path.
TEST(DesktopEntryExec, WritesEveryPathTheDesktopCanBeGivenAndReadsItBack) {
    struct Case {
        std::string path;
        std::string value;
    };
    const Case cases[] = {
        {"/opt/Nimbal/nimbal", "/opt/Nimbal/nimbal"},
        {"/home/me/My Apps/Nimbal/nimbal", R"("/home/me/My Apps/Nimbal/nimbal")"},
        {"/home/me/100%/nimbal", "/home/me/100%%/nimbal"},
        {"/home/me/%f %u/nimbal", R"("/home/me/%%f %%u/nimbal")"},
        {"/home/me/a\"b/nimbal", R"("/home/me/a\\"b/nimbal")"},
        {"/home/me/$HOME/nimbal", R"("/home/me/\\$HOME/nimbal")"},
        {"/home/me/`id`/nimbal", R"("/home/me/\\`id\\`/nimbal")"},
        {"/home/me/back\\slash/nimbal", R"("/home/me/back\\\\slash/nimbal")"},
        {"/home/me/it's; (x) & y | z/nimbal", R"("/home/me/it's; (x) & y | z/nimbal")"},
        {"/home/me/~<>*?#/nimbal", R"("/home/me/~<>*?#/nimbal")"},
        {"/home/me/Ünïcødé ✓/nimbal", R"("/home/me/Ünïcødé ✓/nimbal")"},
        {"/home/me/a=b/nimbal", "/home/me/a=b/nimbal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto value = DesktopEntryExec::value(c.path);
        ASSERT_TRUE(value.hasValue());
        EXPECT_EQ(value.value(), c.value);
        // One path must come back as exactly one argument, so a space that escaped its quotes
        // would fail here as a longer list.
        EXPECT_EQ(DesktopEntryExec::arguments(value.value()), Args{c.path});
    }
}

TEST(DesktopEntryExec, RefusesPathsNoEntryCanHold) {
    using P = DesktopEntryExec::Problem;
    // The NUL row passes its length, 9 + 3 + 1 + 7 = 20 bytes, because a string built from the
    // bare literal would end at the NUL and hold a valid path. In the \xe9 row that byte opens a
    // three-byte UTF-8 sequence, but a plain / follows it.
    const struct {
        std::string path;
        P problem;
    } cases[] = {
        {"/home/me/\xff\xfe/nimbal", P::notUtf8},
        {"/home/me/caf\xe9/nimbal", P::notUtf8},
        {"/home/me/\xc0\xaf/nimbal", P::notUtf8},  // an overlong "/"
        {"/home/me/two\nlines/nimbal", P::controlCharacter},
        {"/home/me/tab\there/nimbal", P::controlCharacter},
        {"/home/me/cr\r/nimbal", P::controlCharacter},
        {std::string("/home/me/nul\0/nimbal", 20), P::controlCharacter},
        {"/home/me/del\x7f/nimbal", P::controlCharacter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto value = DesktopEntryExec::value(c.path);
        ASSERT_FALSE(value.hasValue());
        EXPECT_EQ(value.error(), c.problem);
    }
    EXPECT_EQ(DesktopEntryExec::message(P::notUtf8, "Nimbal"),
              "The desktop cannot start Nimbal from a folder whose path is not valid UTF-8. Move "
              "Nimbal to another folder.");
    EXPECT_EQ(DesktopEntryExec::message(P::controlCharacter, "Nimbal"),
              "The desktop cannot start Nimbal from a folder whose path holds a control "
              "character (such as a line break). Move Nimbal to another folder.");
}

// Values as other writers (an earlier release quoted every path) or a hand may leave them.
TEST(DesktopEntryExec, ReadsValuesByTheRulesAndRefusesBrokenOnes) {
    // An empty value is valid and gives no arguments, "" in quotes gives one empty argument, and
    // nullopt stands for a broken value. File escapes are undone before quotes are looked at: \\q
    // first becomes \q, which is then no valid escape inside quotes. Quotes may also open in the
    // middle of a word, so a"b c"d is one argument. A percent sign has to be doubled, and field
    // codes such as %U are refused.
    const struct {
        std::string value;
        std::optional<Args> arguments;
    } cases[] = {
        {R"("/opt/Nimbal/nimbal")", Args{"/opt/Nimbal/nimbal"}},
        {R"("/opt/100%%/nimbal")", Args{"/opt/100%/nimbal"}},
        {R"(/opt/My\sApps/nimbal)", Args{"/opt/My", "Apps/nimbal"}},  // \s, read first, splits
        {R"("/opt/My\sApps/nimbal")", Args{"/opt/My Apps/nimbal"}},
        {R"(  /opt/nimbal   --flag )", Args{"/opt/nimbal", "--flag"}},
        {R"(/opt/a"b c"d)", Args{"/opt/ab cd"}},
        {R"("")", Args{""}},
        {"", Args{}},
        {R"("/opt/nimbal)", std::nullopt},       // unclosed quote
        {R"("/opt/\\q/nimbal")", std::nullopt},  // only " ` $ \ are escaped inside quotes
        {R"(/opt/\q)", std::nullopt},            // an escape the file format does not know
        {R"(/opt/nimbal\)", std::nullopt},
        {R"(/opt/$HOME/nimbal)", std::nullopt},  // reserved outside quotes
        {R"(/opt/nimbal %U)", std::nullopt},
        {R"(/opt/100%/nimbal)", std::nullopt},
        {R"(/opt/nimbal %)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(DesktopEntryExec::arguments(c.value), c.arguments);
    }
}

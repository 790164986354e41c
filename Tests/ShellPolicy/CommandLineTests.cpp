/*
 * Checks the command line in three steps: read turns the argument list into a Request, answer
 * turns a Request and a ready-made version text into output, error text and an exit status, and
 * versionLine builds such a text. The steps meet only through these values, so nothing here has to
 * print or exit. Each table row is an independent case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ShellPolicy/CommandLine.h"

namespace nimbal {
namespace {

using Kind = CommandLine::Request::Kind;

TEST(CommandLine, TakesNothingOrOneOfHelpAndVersionAloneAndRefusesTheFirstArgumentNotTaken) {
    struct Case {
        std::vector<std::string> arguments;
        CommandLine::Request request;
    };
    // One known option is taken and what follows it is refused: in {"--version", "--help"} the
    // first is fine, so "--help" is the one reported. Matching is exact, so another case, a
    // trailing = or a short form is refused.
    const std::vector<Case> cases = {
        {{}, {Kind::run, {}}},
        {{"--help"}, {Kind::help, {}}},
        {{"--version"}, {Kind::version, {}}},
        {{"--quit"}, {Kind::quit, {}}},
        {{"--quit", "now"}, {Kind::refuse, "now"}},
        {{"--verbose"}, {Kind::refuse, "--verbose"}},
        {{"-h"}, {Kind::refuse, "-h"}},
        {{"--HELP"}, {Kind::refuse, "--HELP"}},
        {{"--help="}, {Kind::refuse, "--help="}},
        {{"notes.txt"}, {Kind::refuse, "notes.txt"}},
        {{""}, {Kind::refuse, ""}},
        {{"--version", "--help"}, {Kind::refuse, "--help"}},
        {{"--help", "extra"}, {Kind::refuse, "extra"}},
        {{"extra", "--help"}, {Kind::refuse, "extra"}},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets keep an empty argument visible in a failure: {""} shows as [], while an empty
        // list shows as nothing.
        for (const auto& a : c.arguments) shown += "[" + a + "]";
        EXPECT_EQ(CommandLine::read(c.arguments), c.request) << shown;
    }
}

TEST(CommandLine, AnswersHelpAndVersionOnStandardOutputAndARefusalWithTheUsageOnStandardError) {
    const std::string usage = CommandLine::usage();
    EXPECT_NE(usage.find("--help"), std::string::npos);
    EXPECT_NE(usage.find("--version"), std::string::npos);
    EXPECT_NE(usage.find("--quit"), std::string::npos);
    EXPECT_EQ(usage.back(), '\n');
    EXPECT_EQ(CommandLine::answer({Kind::help, {}}, "Nimbal 1.4\n"),
              (CommandLine::Answer{usage, "", 0}));
    EXPECT_EQ(CommandLine::answer({Kind::version, {}}, "Nimbal 1.4\n"),
              (CommandLine::Answer{"Nimbal 1.4\n", "", 0}));
    EXPECT_EQ(CommandLine::answer({Kind::refuse, "--verbose"}, "Nimbal 1.4\n"),
              (CommandLine::Answer{"", "nimbal: unknown argument '--verbose'\n" + usage, 2}));
}

TEST(CommandLine, VersionLineNamesTheVersionAndABuildThatDiffers) {
    struct Case {
        std::string shortVersion, build, line;
    };
    // The build goes in parentheses only when both strings are set and differ. It stands in for a
    // missing version without them.
    const std::vector<Case> cases = {
        {"1.4", "2026.3", "Nimbal 1.4 (2026.3)\n"},
        {"1.4", "1.4", "Nimbal 1.4\n"},
        {"1.4", "", "Nimbal 1.4\n"},
        {"", "2026.3", "Nimbal 2026.3\n"},
        {"", "", "Nimbal\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandLine::versionLine("Nimbal", c.shortVersion, c.build), c.line)
            << c.shortVersion << " / " << c.build;
}

}  // namespace
}  // namespace nimbal

/*
 * Feeds byte chunks to a LineSplitter and compares the lines, the count of overlong lines and the
 * unfinished rest in one go. A single splitter takes the chunks of a case in order, because a
 * partial line is carried from one to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ShellProcess/LineSplitter.h"

namespace nimbal {
namespace {

struct Result {
    std::vector<std::string> lines;
    int overlong = 0;
    std::optional<std::string> rest;
    bool operator==(const Result&) const = default;
};

Result split(const std::vector<std::string>& chunks, std::size_t cap) {
    LineSplitter splitter(cap);
    Result r;
    for (const auto& chunk : chunks) {
        // Lines arrive as views and are copied at once, so the result does not depend on the
        // splitter's buffer.
        splitter.feed(
            chunk, [&](std::string_view line) { r.lines.emplace_back(line); },
            [&] { ++r.overlong; });
        EXPECT_LE(splitter.pending(), cap + chunk.size()) << "held bytes stay bounded";
    }
    // Hands over a last line that had no newline. It is absent when nothing is left or when that
    // line was already reported as overlong.
    r.rest = splitter.finish();
    return r;
}

TEST(LineSplitter, CutsLinesWhereverTheChunksEnd) {
    const struct {
        const char* what;
        std::vector<std::string> chunks;
        std::size_t cap;
        Result expected;
    } cases[] = {
        {"lines in one chunk", {"a\nbb\n"}, 8, {{"a", "bb"}, 0, std::nullopt}},
        {"a line over three chunks", {"ab", "cd", "e\nf"}, 8, {{"abcde"}, 0, "f"}},
        {"a character split between chunks", {"caf\xc3", "\xa9\n"}, 8, {{"caf\xc3\xa9"}, 0, {}}},
        {"empty lines and a carriage return", {"\n\r\n", "\n"}, 8, {{"", "\r", ""}, 0, {}}},
        {"a line of exactly the cap", {"1234", "5678\nz\n"}, 8, {{"12345678", "z"}, 0, {}}},
        {"one byte over the cap, in one chunk", {"123456789\nok\n"}, 8, {{"ok"}, 1, {}}},
        {"over the cap across chunks, reported once",
         {"12345", "6789", "abcdef", "gh\nok\n"},
         8,
         {{"ok"}, 1, {}}},
        {"over the cap and the stream ends", {"123456789"}, 8, {{}, 1, std::nullopt}},
        {"two long lines in a row", {"123456789\n", "abcdefghi\nok"}, 8, {{}, 2, "ok"}},
        {"the line after a long one, in the same chunk",
         {"12345678", "9\nnext\n"},
         8,
         {{"next"}, 1, {}}},
    };
    // The cap leaves out the newline: with 8, "12345678" passes. "12345" then "6789" makes 9
    // bytes, reported once, and the rest is skipped up to the newline before "ok".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(split(c.chunks, c.cap), c.expected);
    }
}

}  // namespace
}  // namespace nimbal

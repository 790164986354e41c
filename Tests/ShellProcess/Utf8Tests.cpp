#include <gtest/gtest.h>

#include <string>

#include "ShellProcess/Utf8.h"

namespace nimbal {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsEverythingElse) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii\n", true},
        {std::string("nul\0inside", 10), true},
        {"\xC3\xA9", true},           // é
        {"\xE2\x80\xA6", true},       // …
        {"\xF0\x9F\x98\x80", true},   // emoji
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xEE\x80\x80", true},       // U+E000 after the surrogates
        {"\x80", false},              // lone continuation
        {"\xC3", false},              // truncated
        {"\xE2\x80", false},          // truncated
        {"ab\xF0\x9F\x98", false},    // truncated at the end
        {"\xC0\x80", false},          // overlong NUL
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x80\x80", false},      // overlong
        {"\xF0\x80\x80\x80", false},  // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},  // invalid lead
        {"\xFF", false},
        {"\xC3\x28", false},  // bad continuation
        {"\xE2\x28\xA1", false},
        {"ok\xE2\x82\xACok\xA0", false},  // valid then stray continuation
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8::isValid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace nimbal

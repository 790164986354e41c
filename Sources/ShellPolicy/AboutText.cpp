#include "ShellPolicy/AboutText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "ShellPolicy/Text.h"

namespace nimbal::AboutText {

namespace {

// A character is a number when its first code point has a numeric type (digits of any
// script, fractions, numerals), as users' own notion of "a number" goes.
bool isNumber(std::string_view character) {
    if (character.empty()) return false;
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), i,
            static_cast<int32_t>(character.size()), c);
    if (c < 0) return false;
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

std::string copyrightYear(std::string_view version, int currentYear) {
    const std::string prefix = Text::graphemePrefix(version, 4);
    if (Text::graphemeCount(prefix) == 4) {
        bool allNumbers = true;
        std::size_t start = 0;
        for (std::size_t n = 1; n <= 4 && allNumbers; ++n) {
            const std::size_t end = Text::graphemePrefix(prefix, n).size();
            allNumbers = isNumber(std::string_view(prefix).substr(start, end - start));
            start = end;
        }
        if (allNumbers) return prefix;
    }
    return std::to_string(currentYear);
}

std::string copyrightLine(std::string_view version, int currentYear, std::string_view lab) {
    return "© " + copyrightYear(version, currentYear) + " " + std::string(lab);
}

}  // namespace nimbal::AboutText

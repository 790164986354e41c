#pragma once
// Text operations on UTF-8 that need Unicode knowledge: user-perceived characters, trimming,
// case mapping, name ordering. Invalid UTF-8 is read with U+FFFD in place of bad bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbal::Text {

// Characters as the user perceives them (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
// The first `count` characters (all of the text when it has fewer).
std::string graphemePrefix(std::string_view text, std::size_t count);

// Tab and the space separators (general category Zs).
bool isWhitespace(char32_t c);
// Whitespace plus LF, VT, FF, CR, NEL (U+0085), LS (U+2028) and PS (U+2029).
bool isWhitespaceOrNewline(char32_t c);
std::string trimWhitespace(std::string_view text);
std::string trimWhitespaceAndNewlines(std::string_view text);

// Nearest integer, halves away from zero; NaN gives 0 and values beyond 64 bits the nearest
// end of the range.
std::int64_t roundHalfAwayFromZero(double value);
// `value` in plain decimal with exactly one digit after ".", whatever the process locale.
std::string oneDecimal(double value);

// Orders names the way a file manager does for the user's locale: letter case ignored, runs
// of digits by numeric value. Negative, zero or positive.
int compareNames(std::string_view a, std::string_view b);
// Bytes that order as compareNames orders their names (compared as unsigned bytes, a prefix
// first): a long list is sorted on keys made once per name.
std::string nameSortKey(std::string_view name);
// Code point order of the canonically composed (NFC) forms. Negative, zero or positive.
int compareCodePoints(std::string_view a, std::string_view b);

// The first character lower-cased, the rest unchanged.
std::string lowerFirst(std::string_view text);
// Full Unicode upper-casing, locale-independent ("ß" becomes "SS").
std::string upper(std::string_view text);

bool isValidUtf8(std::string_view text);

}  // namespace nimbal::Text

/*
 * Does Unicode work on UTF-8 text through ICU: strings are turned into UTF-16, measured, mapped or
 * compared there and turned back, while trimming and validation walk the bytes themselves.
 * Counting, prefixes and lowerFirst share one boundary walk, prefixEnd. The character iterator and
 * the name collator are opened once per thread and reused. If either cannot be opened, plainer
 * code point or case-folded rules take over, and compareNames and nameSortKey have to give the
 * same order either way.
 */
#include "ShellPolicy/Text.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace nimbal::Text {

namespace {

icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Break iterators and collators are costly to open; each thread keeps its own.
icu::BreakIterator* characterIterator() {
    // The lambda runs once per thread; a failed opening is remembered as null and not retried, so
    // callers must test for it.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return iterator.get();
}

icu::Collator* nameCollator() {
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // LANG=C reads as en_US_POSIX, whose collation puts every capital before "a"; a user
        // with no locale gets the root order instead.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::strcmp(locale.getVariant(), "POSIX") == 0) locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !c) return std::unique_ptr<icu::Collator>();
        // Secondary strength: accents still count, letter case does not.
        c->setStrength(icu::Collator::SECONDARY);
        // Digit runs compare by value, so "Model 9" comes before "Model 10".
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        return c;
    }();
    return collator.get();
}

// Boundaries (UTF-16 offsets) of the first `count` grapheme clusters, or -1 past the end.
int32_t prefixEnd(const icu::UnicodeString& text, std::size_t count, std::size_t* seen) {
    // When the text has fewer clusters than count, the result is the end of the text, and seen, if
    // given, gets the number actually passed.
    icu::BreakIterator* it = characterIterator();
    std::size_t n = 0;
    int32_t end = 0;
    if (!it) {
        // Without break data, fall back to code points.
        while (end < text.length() && n < count) {
            // moveIndex32 steps over a surrogate pair as one, so the end never splits a code
            // point.
            end = text.moveIndex32(end, 1);
            ++n;
        }
        if (seen) *seen = n;
        return end;
    }
    // The shared iterator may still refer to an earlier caller's text, so it has to be given this
    // one before any step.
    it->setText(text);
    int32_t pos = it->first();
    while (n < count) {
        int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) break;
        pos = next;
        ++n;
    }
    if (seen) *seen = n;
    return pos;
}

// The predicate returns true for code points to remove. Each step is tried on a copy, i, and taken
// over only once the code point qualifies, so the first kept one stays whole.
template <class Predicate>
std::string trim(std::string_view text, Predicate keepOff) {
    // Walk code points from both ends of the UTF-8 bytes; bad bytes are never trimmed.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || !keepOff(static_cast<char32_t>(c))) break;
        begin = i;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        // With begin as the lower bound, the backward walk cannot enter what was trimmed in front;
        // text of nothing but whitespace leaves begin equal to end and gives an empty string.
        U8_PREV(s, begin, i, c);
        if (c < 0 || !keepOff(static_cast<char32_t>(c))) break;
        end = i;
    }
    return std::string(
        text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
    std::size_t seen = 0;
    prefixEnd(toUnicode(text), std::numeric_limits<std::size_t>::max(), &seen);
    return seen;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
    icu::UnicodeString u = toUnicode(text);
    int32_t end = prefixEnd(u, count, nullptr);
    return toUtf8(u.tempSubString(0, end));
}

bool isWhitespace(char32_t c) {
    // The category takes in the no-break space U+00A0 but not the zero-width space U+200B, which
    // is a format character.
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isWhitespaceOrNewline(char32_t c) {
    switch (c) {
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U'\u0085':
        case U'\u2028':
        case U'\u2029':
            return true;
        default:
            return isWhitespace(c);
    }
}

std::string trimWhitespace(std::string_view text) {
    return trim(text, isWhitespace);
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    return trim(text, isWhitespaceOrNewline);
}

std::int64_t roundHalfAwayFromZero(double value) {
    if (std::isnan(value)) return 0;
    double r = std::round(value);
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // 2^63 is one more than the largest 64-bit value, hence >= here; -2^63 is itself
    // representable, hence the strict < below. Casting outside the range would be undefined.
    if (r >= limit) return std::numeric_limits<std::int64_t>::max();
    if (r < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::string oneDecimal(double value) {
    if (std::isnan(value)) value = 0;
    // Beyond 64-bit figures the digits mean nothing; keep the text short.
    constexpr double cap = 9223372036854775808.0;
    if (value > cap) value = cap;
    if (value < -cap) value = -cap;
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

int compareNames(std::string_view a, std::string_view b) {
    icu::UnicodeString ua = toUnicode(a), ub = toUnicode(b);
    if (icu::Collator* c = nameCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        UCollationResult r = c->compare(ua, ub, status);
        if (U_SUCCESS(status)) return r;
    }
    // No collation data: case-folded code unit order keeps the case rule at least.
    return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT);
}

std::string nameSortKey(std::string_view name) {
    const icu::UnicodeString u = toUnicode(name);
    if (icu::Collator* c = nameCollator()) {
        // getSortKey returns the length it needs even when the buffer is too small, so a key over
        // 64 bytes is made a second time at its full size.
        std::string key(64, '\0');
        auto length = c->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()),
                                    static_cast<int32_t>(key.size()));
        if (length > static_cast<int32_t>(key.size())) {
            key.resize(static_cast<std::size_t>(length));
            length = c->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()), length);
        }
        if (length > 0) {
            // The key ends in a zero byte, which orders nothing.
            key.resize(static_cast<std::size_t>(length - 1));
            return key;
        }
    }
    // No collation data: the case-folded code units, high byte first, as compareNames falls
    // back to.
    icu::UnicodeString folded = u;
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    std::string key;
    key.reserve(static_cast<std::size_t>(folded.length()) * 2);
    for (int32_t i = 0; i < folded.length(); ++i) {
        const char16_t unit = folded.charAt(i);
        // High byte first makes byte order equal code unit order: U+00FF gives 00 FF and sorts
        // before U+0100 with 01 00.
        key += static_cast<char>(unit >> 8);
        key += static_cast<char>(unit & 0xff);
    }
    return key;
}

int compareCodePoints(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    std::string na, nb;
    if (U_SUCCESS(status)) {
        na = toUtf8(nfc->normalize(toUnicode(a), status));
        nb = toUtf8(nfc->normalize(toUnicode(b), status));
    }
    // If either side fails, both are redone without normalising, so two different forms are never
    // compared.
    if (U_FAILURE(status)) {
        na = toUtf8(toUnicode(a));
        nb = toUtf8(toUnicode(b));
    }
    // UTF-8 byte order is code point order.
    int r = na.compare(nb);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::string lowerFirst(std::string_view text) {
    icu::UnicodeString u = toUnicode(text);
    int32_t end = prefixEnd(u, 1, nullptr);
    icu::UnicodeString first = u.tempSubString(0, end);
    // The root locale keeps "I" becoming "i" even for Turkish users. The result may change length,
    // so the rest is cut from u at the old offset.
    first.toLower(icu::Locale::getRoot());
    return toUtf8(first) + toUtf8(u.tempSubString(end));
}

std::string upper(std::string_view text) {
    icu::UnicodeString u = toUnicode(text);
    u.toUpper(icu::Locale::getRoot());
    return toUtf8(u);
}

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    // The offsets used here are 32-bit, so longer text is refused before the loop uses the cast
    // length.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace nimbal::Text

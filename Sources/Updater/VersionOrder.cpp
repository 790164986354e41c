/*
 * Orders release versions by parsing each into numbers, a pre-release tag and the tag's number,
 * then comparing those parts in that order until one differs. For example, 1.0rc1 becomes {1},
 * rank 4, number 1 and 1.0 becomes {1}, rank 100, so the final release is newer. An unexpected
 * character is not an error: reading stops there and what came before counts.
 */
#include "Updater/VersionOrder.h"

#include <cctype>
#include <string>
#include <vector>

namespace nimbal::Updater {

namespace {

struct Parsed {
    std::vector<unsigned long long> numbers;
    int tagRank = 0;  // the pre-release kind; a final release ranks above every tag
    std::string tag;  // for tags we do not know, compared as text
    unsigned long long tagNumber = 0;
};

constexpr int kFinal = 100;

int rankOf(const std::string& tag) {
    static const struct {
        const char* name;
        int rank;
    } kTags[] = {{"dev", 1}, {"a", 2}, {"alpha", 2}, {"b", 3}, {"beta", 3}, {"pre", 4}, {"rc", 4}};
    for (const auto& t : kTags)
        if (tag == t.name) return t.rank;
    return 0;  // unknown tags sort before the known ones, by their text
}

unsigned long long readNumber(std::string_view text, std::size_t& i) {
    unsigned long long n = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // The test runs before the multiplication, so n does not wrap: 1844674407370955161
        // followed by 5 is exactly the maximum, followed by 6 it saturates. Once there, it stays
        // there.
        n = n > (~0ULL - digit) / 10 ? ~0ULL : n * 10 + digit;  // saturate absurd lengths
        ++i;
    }
    return n;
}

Parsed parse(std::string_view text) {
    Parsed out;
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isdigit(c)) {
            out.numbers.push_back(readNumber(text, i));
        } else if (c == '.' || c == '-' || c == '_' || c == '+' || c == ' ') {
            ++i;
        } else if (std::isalpha(c)) {
            std::string tag;
            while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
                tag += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i++])));
            out.tag = tag;
            out.tagRank = rankOf(tag);
            while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            // Anything between tag and number has been skipped, so rc1, rc.1 and rc-1 are alike.
            // With no digits left this gives 0, so 1.0rc sorts before 1.0rc1.
            out.tagNumber = readNumber(text, i);
            break;  // whatever follows a tag's number does not order releases
        } else {
            break;
        }
    }
    while (!out.numbers.empty() && out.numbers.back() == 0) out.numbers.pop_back();
    if (out.tag.empty()) out.tagRank = kFinal;
    return out;
}

template <class T>
int order(const T& a, const T& b) {
    // Compared rather than subtracted, as the difference of two unsigned numbers would wrap.
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    const Parsed x = parse(a), y = parse(b);
    const std::size_t n = std::max(x.numbers.size(), y.numbers.size());
    for (std::size_t k = 0; k < n; ++k) {
        const auto xa = k < x.numbers.size() ? x.numbers[k] : 0;
        const auto yb = k < y.numbers.size() ? y.numbers[k] : 0;
        if (int c = order(xa, yb)) return c;
    }
    if (int c = order(x.tagRank, y.tagRank)) return c;
    // The ranks are equal here. Text decides only between unknown tags, since known spellings
    // share a rank: 1.0b2 and 1.0beta2 are the same release.
    if (x.tagRank == 0)
        if (int c = order(x.tag, y.tag)) return c;
    return order(x.tagNumber, y.tagNumber);
}

bool isUpgrade(std::string_view candidate, std::string_view running) {
    return compareVersions(candidate, running) > 0;
}

}  // namespace nimbal::Updater

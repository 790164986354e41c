#include "ShellPolicy/WebAddress.h"

#include <algorithm>
#include <array>

namespace nimbal {
namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Schemes whose authority a browser finds even with missing or backward slashes.
bool isSpecial(std::string_view scheme) {
    static constexpr std::array<std::string_view, 5> special{"http", "https", "ws", "wss", "ftp"};
    std::string lower(scheme);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return std::find(special.begin(), special.end(), lower) != special.end();
}

// The scheme before the first ":", when the text starts with one.
std::optional<std::string_view> schemeOf(std::string_view text) {
    if (text.empty() || !isAlpha(text[0])) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return text.substr(0, i);
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<WebAddress> WebAddress::parse(std::string_view text) {
    // A browser trims controls and spaces at the ends and drops tabs and line breaks
    // anywhere before parsing; refusing such text keeps our split the same as its split.
    auto trimmed = [](unsigned char c) { return c <= 0x20; };
    if (!text.empty() && (trimmed(text.front()) || trimmed(text.back()))) return std::nullopt;
    if (text.find_first_of("\t\n\r") != std::string_view::npos) return std::nullopt;

    WebAddress address;
    const auto scheme = schemeOf(text);
    if (!scheme) return address;
    address.scheme = std::string(*scheme);
    std::string_view rest = text.substr(scheme->size() + 1);

    const bool special = isSpecial(address.scheme);
    if (special) {
        rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        return address;
    }

    const std::string_view terminators = special ? "/\\?#" : "/?#";
    std::string_view authority =
        rest.substr(0, std::min(rest.find_first_of(terminators), rest.size()));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    // The host ends at the first ":" that is not inside an IPv6 literal.
    std::size_t colon = std::string_view::npos;
    bool inBrackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
            inBrackets = true;
        else if (authority[i] == ']')
            inBrackets = false;
        else if (authority[i] == ':' && !inBrackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host = authority.substr(0, colon);
    if (special && host.empty()) return std::nullopt;
    address.host = std::string(host);
    if (colon == std::string_view::npos) return address;

    const std::string_view digits = authority.substr(colon + 1);
    if (digits.empty()) return address;
    std::int64_t port = 0;
    for (char c : digits) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
        if (port > 65535) return std::nullopt;
    }
    address.port = port;
    return address;
}

}  // namespace nimbal

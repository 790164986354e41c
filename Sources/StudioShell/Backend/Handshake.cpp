#include "StudioShell/Backend/Handshake.h"

#include <string_view>

namespace nimbal {

namespace {

constexpr std::string_view kMask = "\"\u2022\u2022\u2022\"";
constexpr std::string_view kMasked = "\u2022\u2022\u2022";

// The members whose values never reach the log: the page's session token and the local API
// server's bearer key.
bool isSecretKey(std::string_view name) {
    return name == "session" || name == "localKey";
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the string that opens at `open`: one past its closing quote, or the end of a
// cut-off line.
std::size_t stringEnd(const std::string& text, std::size_t open) {
    std::size_t end = open + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    return std::min(end + 1, text.size());
}

// The end of the value that starts at `i`: a string, a whole object or array (to the end of
// a cut-off line), or a bare word.
std::size_t valueEnd(const std::string& text, std::size_t i) {
    if (i >= text.size()) return i;
    if (text[i] == '"') return stringEnd(text, i);
    if (text[i] == '{' || text[i] == '[') {
        int depth = 0;
        std::size_t end = i;
        while (end < text.size()) {
            const char c = text[end];
            if (c == '"') {
                end = stringEnd(text, end);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return end + 1;
            ++end;
        }
        return end;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
           !isBlank(text[end]))
        ++end;
    return end;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A string's contents with JSON escapes read. Only ASCII matters for the names compared, so
// any other escaped character reads as a byte no name holds.
std::string unescaped(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out += raw[i];
            continue;
        }
        const char e = raw[++i];
        if (e != 'u') {
            out += e == 'n'   ? '\n'
                   : e == 't' ? '\t'
                   : e == 'r' ? '\r'
                   : e == 'b' ? '\b'
                   : e == 'f' ? '\f'
                              : e;
            continue;
        }
        int code = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
            const int d = i + k < raw.size() ? hexDigit(raw[i + k]) : -1;
            code = d < 0 || code < 0 ? -1 : code * 16 + d;
        }
        out += code >= 0 && code < 0x80 ? static_cast<char>(code) : '\xff';
        if (code >= 0) i += 4;
    }
    return out;
}

// Masks the value after each secret key. With `readEscapes` false only keys spelled plainly
// count; with it true, keys written with escapes too. Returns how many were masked.
int maskKeys(std::string& text, bool readEscapes) {
    int masked = 0;
    std::size_t i = 0;
    while ((i = text.find('"', i)) != std::string::npos) {
        const std::size_t end = stringEnd(text, i);
        const std::string_view raw =
            std::string_view(text).substr(i + 1, end > i + 1 ? end - i - 2 : 0);
        const bool secret = isSecretKey(readEscapes ? std::string_view(unescaped(raw)) : raw);
        i = end;
        if (!secret) continue;
        std::size_t colon = i;
        while (colon < text.size() && isBlank(text[colon])) ++colon;
        if (colon >= text.size() || text[colon] != ':') continue;
        std::size_t value = colon + 1;
        while (value < text.size() && isBlank(text[value])) ++value;
        text.replace(value, valueEnd(text, value) - value, kMask);
        i = value + kMask.size();
        ++masked;
    }
    return masked;
}

void maskParsed(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto& [name, member] : value.items()) {
            if (isSecretKey(name)) {
                member = kMasked;
            } else {
                maskParsed(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) maskParsed(element);
    }
}

// Whether a secret key holds anything but the mask: one the plain pass could not see.
bool hasUnmaskedSecret(const nlohmann::json& value) {
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (isSecretKey(name) ? member != kMasked : hasUnmaskedSecret(member)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (hasUnmaskedSecret(element)) return true;
    }
    return false;
}

}  // namespace

Decoded<Handshake> Handshake::decode(const nlohmann::json& json) {
    Json::StrictReader reader(json, "Handshake");
    std::optional<std::int64_t> port;
    std::optional<ServerText::Status> api;
    Handshake out;
    reader.optional("port", port);
    reader.optionalRecord("api", api);
    reader.optional("dataDir", out.dataDir);
    reader.optional("session", out.session);
    if (!reader.ok()) return reader.finish(std::move(out));
    if (!port) return unexpected(DecodeError{"Handshake: member \"port\" is missing or null"});
    if (!api) return unexpected(DecodeError{"Handshake: member \"api\" is missing or null"});
    out.port = *port;
    out.api = std::move(*api);
    return out;
}

std::string Handshake::maskedForLog(const std::string& line) {
    std::string text = line;
    maskKeys(text, false);
    auto brace = text.find('{');
    if (brace == std::string::npos) return text;
    // A key spelled with escapes ("sess\u0069on") shows up once parsed; a line that does not
    // parse has its keys read with their escapes instead.
    auto parsed = Json::parse(std::string_view(text).substr(brace));
    if (!parsed) {
        maskKeys(text, true);
        return text;
    }
    if (!hasUnmaskedSecret(parsed.value())) return text;
    maskParsed(parsed.value());
    return text.substr(0, brace) +
           parsed.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nimbal

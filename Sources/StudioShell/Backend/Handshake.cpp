#include "StudioShell/Backend/Handshake.h"

#include <string_view>

namespace nimbal {

namespace {

constexpr std::string_view kMask = "\"\u2022\u2022\u2022\"";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Masks what follows each `"session"` key written as such. Returns how many were masked.
int maskLiteralKeys(std::string& text) {
    static constexpr std::string_view key = "\"session\"";
    int masked = 0;
    std::size_t from = 0;
    while ((from = text.find(key, from)) != std::string::npos) {
        std::size_t i = from + key.size();
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size() || text[i] != ':') {
            from += key.size();
            continue;
        }
        ++i;
        while (i < text.size() && isBlank(text[i])) ++i;
        std::size_t end = i;
        if (end < text.size() && text[end] == '"') {
            // A string value: up to its closing quote, or to the end of a cut-off line.
            ++end;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
        } else {
            while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
                   !isBlank(text[end])) {
                ++end;
            }
        }
        text.replace(i, end - i, kMask);
        from = i + kMask.size();
        ++masked;
    }
    return masked;
}

void maskParsed(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto& [name, member] : value.items()) {
            if (name == "session") {
                member = "\u2022\u2022\u2022";
            } else {
                maskParsed(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) maskParsed(element);
    }
}

bool hasSessionKey(const nlohmann::json& value) {
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (name == "session" || hasSessionKey(member)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (hasSessionKey(element)) return true;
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
    if (maskLiteralKeys(text) > 0) return text;
    // A key spelled with escapes ("sess\u0069on") only shows up once parsed.
    auto brace = line.find('{');
    if (brace == std::string::npos) return text;
    auto parsed = Json::parse(std::string_view(line).substr(brace));
    if (!parsed || !hasSessionKey(parsed.value())) return text;
    maskParsed(parsed.value());
    return line.substr(0, brace) +
           parsed.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nimbal

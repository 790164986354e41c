#pragma once
// The local OpenAI-style API server's state, as the handshake, "/api/openai" and the page
// report it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ShellPolicy/Json.h"

namespace nimbal::ServerText {

struct Status {
    bool listening;
    std::optional<std::int64_t> port = std::nullopt;
    std::optional<std::string> error = std::nullopt;
    std::optional<std::int64_t> requests = std::nullopt;
    std::optional<std::string> url = std::nullopt;
    // When present, decides whether the server counts as on.
    std::optional<bool> enabled = std::nullopt;
    // Sent by a client as its bearer token.
    std::optional<std::string> localKey = std::nullopt;

    bool operator==(const Status&) const = default;

    // Strict: any member of the wrong type, or no boolean "listening", fails the record.
    static Decoded<Status> decode(const nlohmann::json& json);
};

}  // namespace nimbal::ServerText

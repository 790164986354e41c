#pragma once
// The backend host's ready line, "NIMBAL_READY " followed by this JSON object.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ShellPolicy/Json.h"
#include "ShellPolicy/ServerStatus.h"

namespace nimbal {

struct Handshake {
    std::int64_t port = 0;
    ServerText::Status api{false};
    std::optional<std::string> dataDir;
    std::optional<std::string> session;

    bool operator==(const Handshake&) const = default;

    // Strict: "port" (integer) and "api" (a valid status) are required; a member of the
    // wrong type fails the whole record; other members are ignored.
    static Decoded<Handshake> decode(const nlohmann::json& json);

    // `line` as it may go to the log: the value of every "session" and "localKey" member (the
    // page's token and the local API server's bearer key), however its key is spelled,
    // replaced by a fixed mask, also when the JSON is broken, so neither lands in the clear.
    static std::string maskedForLog(const std::string& line);
};

}  // namespace nimbal

#pragma once
// The reply of the action endpoints, which is never looked at: any JSON value will do.
// An empty body is still a decoding error, because it is not JSON.
#include <nlohmann/json.hpp>

#include "ShellPolicy/Json.h"

namespace nimbal {

struct Ack {
    static Decoded<Ack> decode(const nlohmann::json&) { return Ack{}; }
    bool operator==(const Ack&) const = default;
};

}  // namespace nimbal

#pragma once
// Why a request to the backend host produced no reply value.
#include <string>

namespace nimbal {

struct RequestError {
    enum class Kind {
        cannotConnectToHost,  // no port (host not ready or gone), or an address that does not parse
        transport,            // refused, reset, cancelled and the like
        timedOut,             // no complete reply within the request time-out
        decoding,             // the body is not JSON, or not the expected record
    };

    Kind kind;
    std::string description;

    bool operator==(const RequestError&) const = default;
};

}  // namespace nimbal

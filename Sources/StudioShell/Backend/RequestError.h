#pragma once
// Why a request to the backend host produced no reply value.
#include <optional>
#include <string>

namespace nimbal {

struct RequestError {
    enum class Kind {
        cannotConnectToHost,  // no port (host not ready or gone), or an address that does not parse
        transport,            // refused, reset, cancelled and the like
        timedOut,             // no complete reply within the request time-out
        decoding,             // the body is not JSON, or not the expected record
        httpStatus,           // the host answered, with a status outside 200 to 299
    };

    Kind kind;
    std::string description;
    // For httpStatus: the status, and the reply's "error" text when its body has one.
    std::optional<int> status;
    std::optional<std::string> errorText;

    // The host's answer `status` with `body`: its "error" member, when the body is a JSON
    // object with a string there, becomes errorText and ends the description.
    static RequestError fromStatus(int status, const std::string& body);

    bool operator==(const RequestError&) const = default;
};

}  // namespace nimbal

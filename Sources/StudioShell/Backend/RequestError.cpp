/*
 * Turns a non-2xx reply into an error whose text includes the host's own reason when the body
 * offers one.
 */
#include "StudioShell/Backend/RequestError.h"

#include <nlohmann/json.hpp>

namespace nimbal {

RequestError RequestError::fromStatus(int status, const std::string& body) {
    RequestError error{Kind::httpStatus,
                       "The backend answered with status " + std::to_string(status) + ".", status,
                       std::nullopt};
    // With exceptions off, a body that is not JSON parses to a discarded value, which is_object()
    // rejects.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_object()) {
        const auto it = json.find("error");
        if (it != json.end() && it->is_string()) {
            error.errorText = it->get<std::string>();
            // Status 500 with {"error":"busy"} reads "The backend answered with status 500: busy".
            error.description = "The backend answered with status " + std::to_string(status) +
                                ": " + *error.errorText;
        }
    }
    return error;
}

}  // namespace nimbal

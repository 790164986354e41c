#pragma once
// Why Backend::start failed: a BackendError, or the system's reason the launch itself failed.
#include <string>
#include <variant>

#include "StudioShell/Backend/BackendError.h"

namespace nimbal {

struct StartError {
    struct LaunchFailure {
        int code;          // errno
        std::string text;  // the system's text for it, with the executable's path
        bool operator==(const LaunchFailure&) const = default;
    };

    std::variant<BackendError, LaunchFailure> cause;

    static StartError launch(int code, const std::string& executable);

    // The BackendError, or nullptr for a launch failure.
    const BackendError* backendError() const { return std::get_if<BackendError>(&cause); }

    std::string description() const;

    bool operator==(const StartError&) const = default;
};

}  // namespace nimbal

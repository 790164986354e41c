/*
 * Builds a launch failure from an errno value and words either kind of start failure for display.
 */
#include "StudioShell/Backend/StartError.h"

#include <cstring>

namespace nimbal {

StartError StartError::launch(int code, const std::string& executable) {
    return StartError{LaunchFailure{code, executable + ": " + std::strerror(code)}};
}

std::string StartError::description() const {
    if (const auto* backend = backendError()) return backend->description();
    // The variant has two alternatives, so LaunchFailure is the one left here.
    return "The backend could not be launched: " + std::get<LaunchFailure>(cause).text;
}

}  // namespace nimbal

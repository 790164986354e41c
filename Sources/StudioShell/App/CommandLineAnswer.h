#pragma once
// The command line, answered before anything of the application starts: --help and
// --version print and end the process, --quit goes on to the delegate, another argument is
// refused.
#include <optional>

namespace nimbal {

// The exit status when the arguments ask for something other than the studio, after the
// answer has been printed; nothing when the studio should open.
std::optional<int> answerCommandLine(int argc, char** argv);

}  // namespace nimbal

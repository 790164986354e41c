/*
 * Passes the environment and whether a render node can be opened to PaintingChoice, then exports
 * the switches it returns.
 */
#include "StudioShell/Window/EnginePainting.h"

#include <unistd.h>

#include <cstdlib>

#include "ShellPolicy/PaintingChoice.h"
#include "StudioShell/platform/ProcessEnvironment.h"

namespace nimbal::EnginePainting {

bool hasRenderNode(const std::filesystem::path& folder) {
    // Never throws: this runs first thing in main.
    std::error_code error;
    // A missing or unreadable folder sets the error, so the loop ends and the answer is false.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // A prefix test: renderD128 passes, card0 does not.
        if (name.rfind("renderD", 0) == 0 && access(it->path().c_str(), R_OK | W_OK) == 0)
            return true;
    }
    return false;
}

void chooseBeforeThreads() {
    // The final 1 replaces values already set.
    for (const auto& [key, value] :
         PaintingChoice::engineSwitches(processEnvironment(), hasRenderNode()))
        setenv(key.c_str(), value.c_str(), 1);
}

}  // namespace nimbal::EnginePainting

// Entry point: one application delegate for the life of the process, then the event loop.
#include <csignal>
#include <memory>

#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/App/Timing.h"

int main(int argc, char** argv) {
    // Fix the process start time before anything slow happens.
    (void)nimbal::Timing::enabled();
    // A peer gone from a pipe or socket is an error to handle where it happens, not our end.
    std::signal(SIGPIPE, SIG_IGN);
    static std::shared_ptr<nimbal::AppDelegate> delegate = nimbal::AppDelegate::make();
    const int status = delegate->run(argc, argv);
    return status;
}

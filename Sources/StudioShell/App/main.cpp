// Entry point: one application delegate for the life of the process, then the event loop.
#include <memory>

#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/App/Timing.h"

int main(int argc, char** argv) {
    // Fix the process start time before anything slow happens.
    (void)nimbal::Timing::enabled();
    static std::shared_ptr<nimbal::AppDelegate> delegate = nimbal::AppDelegate::make();
    const int status = delegate->run(argc, argv);
    return status;
}

// Entry point: one application delegate for the run of the event loop, then an orderly end.
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>

#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/App/CommandLineAnswer.h"
#include "StudioShell/App/SourceTrace.h"
#include "StudioShell/App/Timing.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/StandardDefaults.h"
#include "StudioShell/Updates/UpdateInstall.h"
#include "StudioShell/Updates/UpdateTrial.h"
#include "StudioShell/Window/EnginePainting.h"

int main(int argc, char** argv) {
    // --help and --version answer before anything starts; other arguments are refused.
    if (auto status = nimbal::answerCommandLine(argc, argv)) return *status;
    // --quit only asks the running instance; it neither starts one nor looks at an update's trial.
    if (auto status = nimbal::AppDelegate::quitRunningInstance(argc, argv)) return *status;
    // Fix the process start time before anything slow happens.
    (void)nimbal::Timing::enabled();
    // The last start of a new version failed: the kept version is back in place; run it.
    if (auto restored = nimbal::UpdateTrial::atLaunch(nimbal::Bundle::main().root()))
        nimbal::UpdateInstall::relaunch(*restored);
    nimbal::EnginePainting::chooseBeforeThreads();
    // A peer gone from a pipe or socket is an error to handle where it happens, not our end.
    std::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    std::optional<std::filesystem::path> relaunch;
    {
        // The soak benchmark's count of main-loop sources, only when it asks for it.
        auto sourceTrace = nimbal::SourceTrace::startIfAsked();
        // Gone before main returns, while everything it uses is still there; statics are
        // destroyed later, inside exit().
        auto delegate = nimbal::AppDelegate::make();
        status = delegate->run(argc, argv);
        // The host has stopped: a downloaded update takes the bundle's place now.
        relaunch = delegate->installUpdateOnQuit();
    }
    // The last changes (a saved frame, the theme) reach the disk before the process ends.
    nimbal::standardDefaults()->flush();
    if (relaunch) nimbal::UpdateInstall::relaunch(*relaunch);
    return status;
}

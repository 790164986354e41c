/*
 * Counts the default main context's sources on a one-second repeating timer and writes each count
 * through Timing. The trace lasts as long as the returned pointer is held.
 */
#include "StudioShell/App/SourceTrace.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "StudioShell/App/Timing.h"
#include "StudioShell/platform/RepeatingTimer.h"
#include "StudioShell/platform/SourceCounter.h"

namespace nimbal::SourceTrace {
namespace {

struct Trace {
    // Declared before the timer, so it is destroyed after it and the callback never sees a dead
    // counter.
    SourceCounter counter{g_main_context_default()};
    RepeatingTimer timer{1.0, [this] { write(); }};

    void write() {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        Timing::write("[sources] " + std::to_string(counter.count()) + " at " + std::to_string(ms));
    }
};

}  // namespace

std::shared_ptr<void> startIfAsked() {
    const char* v = std::getenv("NIMBAL_TRACE_SOURCES");
    if (!v || std::strcmp(v, "1") != 0) return nullptr;
    return std::make_shared<Trace>();
}

}  // namespace nimbal::SourceTrace

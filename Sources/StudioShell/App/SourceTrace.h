#pragma once
// The soak benchmark's trace: with NIMBAL_TRACE_SOURCES=1, a "[sources] N at MS" line on
// standard error every second, N the main context's live sources (this trace's timer among
// them) and MS the wall clock. Nothing at all otherwise.
#include <memory>

namespace nimbal::SourceTrace {

// Held for the run of the event loop; null when the trace was not asked for.
std::shared_ptr<void> startIfAsked();

}  // namespace nimbal::SourceTrace

#pragma once
// The one way to hand work to the main thread: a closure queued on the default GLib
// main context. It always runs later, never inside the call, from whichever thread posts.
#include <functional>

typedef struct _GMainContext GMainContext;

namespace nimbal::MainQueue {

void post(std::function<void()> work);

// The same for a thread that runs a main context of its own: `work` runs on `context`.
void postTo(GMainContext* context, std::function<void()> work);

// Runs `work` after `seconds` on the main thread (a one-shot GLib timeout).
void postAfter(double seconds, std::function<void()> work);

}  // namespace nimbal::MainQueue

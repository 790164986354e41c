#pragma once
// The number of live sources of a GLib main context, which GLib has no call for. A context
// numbers its sources upwards and finds a live one by its number, so each count looks again at
// the numbers live the time before and at those given out since; a number once dead stays dead
// (numbers are only reused after 2^32 of them). Made for the soak benchmark's trace, not for
// the running application.
#include <glib.h>

#include <cstddef>
#include <vector>

namespace nimbal {

class SourceCounter {
public:
    explicit SourceCounter(GMainContext* context);
    ~SourceCounter();
    SourceCounter(const SourceCounter&) = delete;
    SourceCounter& operator=(const SourceCounter&) = delete;

    // Live sources attached to the context now, the caller's own included.
    std::size_t count();

private:
    GMainContext* context_;
    guint next_ = 1;
    std::vector<guint> live_;
};

}  // namespace nimbal

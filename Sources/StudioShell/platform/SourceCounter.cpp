#include "StudioShell/platform/SourceCounter.h"

namespace nimbal {

SourceCounter::SourceCounter(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())) {}

SourceCounter::~SourceCounter() {
    g_main_context_unref(context_);
}

std::size_t SourceCounter::count() {
    // A source attached now takes the next number: every number below it has been given out.
    GSource* probe = g_idle_source_new();
    const guint newest = g_source_attach(probe, context_);
    g_source_destroy(probe);
    g_source_unref(probe);
    std::vector<guint> live;
    live.reserve(live_.size());
    for (guint id : live_)
        if (g_main_context_find_source_by_id(context_, id)) live.push_back(id);
    for (guint id = next_; id < newest; ++id)
        if (g_main_context_find_source_by_id(context_, id)) live.push_back(id);
    next_ = newest + 1;
    live_ = std::move(live);
    return live_.size();
}

}  // namespace nimbal

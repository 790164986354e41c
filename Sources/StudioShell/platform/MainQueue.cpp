/*
 * Boxes each closure on the heap and hands it to a one-shot GLib source. runOnce calls it and asks
 * for the source's removal, and destroy frees the box when GLib lets the source go, so a closure
 * that never ran is freed too.
 */
#include "StudioShell/platform/MainQueue.h"

#include <glib.h>

#include <cmath>
#include <memory>

namespace nimbal::MainQueue {
namespace {

gboolean runOnce(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post(std::function<void()> work) {
    postTo(nullptr, std::move(work));
}

void postTo(GMainContext* context, std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority; without this, a steady stream of default-priority
    // events could hold posted work back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, boxed, destroy);
    g_source_attach(source, context);
    g_source_unref(source);
}

void postAfter(double seconds, std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    // 0.25 becomes 250 ms; a negative delay becomes 0 and still waits for the main loop.
    auto ms = static_cast<guint>(std::max(0.0, std::round(seconds * 1000.0)));
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(source, runOnce, boxed, destroy);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

}  // namespace nimbal::MainQueue

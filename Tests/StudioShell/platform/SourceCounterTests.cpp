#include <gtest/gtest.h>

#include "StudioShell/platform/SourceCounter.h"

using namespace nimbal;

namespace {

guint addTimeout(GMainContext* context) {
    GSource* s = g_timeout_source_new_seconds(3600);
    g_source_set_callback(
        s, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    const guint id = g_source_attach(s, context);
    g_source_unref(s);
    return id;
}

void removeSource(GMainContext* context, guint id) {
    g_source_destroy(g_main_context_find_source_by_id(context, id));
}

}  // namespace

// Counts follow sources added and removed between them, both those seen by an earlier count
// and those numbered since, and leave out the counter's own probe.
TEST(SourceCounter, FollowsSourcesAddedAndRemovedBetweenCounts) {
    GMainContext* context = g_main_context_new();
    SourceCounter counter(context);
    EXPECT_EQ(counter.count(), 0u);
    const guint a = addTimeout(context);
    const guint b = addTimeout(context);
    EXPECT_EQ(counter.count(), 2u);
    removeSource(context, a);
    EXPECT_EQ(counter.count(), 1u);
    const guint c = addTimeout(context);
    const guint d = addTimeout(context);
    removeSource(context, d);  // born and gone between two counts
    removeSource(context, b);
    EXPECT_EQ(counter.count(), 1u);
    EXPECT_EQ(counter.count(), 1u);
    removeSource(context, c);
    EXPECT_EQ(counter.count(), 0u);
    g_main_context_unref(context);
}

// Only the context's own sources count, not another context's.
TEST(SourceCounter, CountsOneContextOnly) {
    GMainContext* mine = g_main_context_new();
    GMainContext* other = g_main_context_new();
    SourceCounter counter(mine);
    const guint o1 = addTimeout(other);
    const guint o2 = addTimeout(other);
    const guint m = addTimeout(mine);
    EXPECT_EQ(counter.count(), 1u);
    removeSource(mine, m);
    removeSource(other, o1);
    removeSource(other, o2);
    EXPECT_EQ(counter.count(), 0u);
    g_main_context_unref(other);
    g_main_context_unref(mine);
}

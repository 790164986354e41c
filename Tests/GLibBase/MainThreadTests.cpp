/*
 * Checks which thread counts as main: the process's first thread even with no GLib loop running,
 * and another thread just while it owns the default main context.
 */
#include <gtest/gtest.h>

#include <thread>

#include "GLibBase/MainThread.h"

namespace nimbal {
namespace {

// A test calls the application's objects from its own first thread, with no loop running.
TEST(MainThread, TheFirstThreadIsMainWithoutARunningLoop) {
    EXPECT_FALSE(g_main_context_is_owner(g_main_context_default()));
    EXPECT_TRUE(isMainThread());
    assertMainThread();
}

TEST(MainThread, AnotherThreadIsMainOnlyWhileItHoldsTheDefaultContext) {
    // Each flag starts at the opposite of its expected value, so a thread body that set nothing
    // would fail.
    bool before = true, holding = false, after = true, acquired = false;
    std::thread([&] {
        GMainContext* context = g_main_context_default();
        before = isMainThread();
        acquired = g_main_context_acquire(context);
        holding = isMainThread();
        if (acquired) g_main_context_release(context);
        after = isMainThread();
    }).join();
    ASSERT_TRUE(acquired);
    EXPECT_FALSE(before);
    EXPECT_TRUE(holding);
    EXPECT_FALSE(after);
}

#ifndef NDEBUG
TEST(MainThreadDeathTest, ACallFromAnotherThreadStopsADebugBuildNamingTheCaller) {
    // The thread starts inside the death statement, so the abort happens in the child process.
    EXPECT_DEATH(std::thread([] { assertMainThread(); }).join(),
                 "MainThreadTests.cpp:[0-9]+: .* was called off the main thread");
}
#endif

}  // namespace
}  // namespace nimbal

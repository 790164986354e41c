/*
 * Checks that posted work waits until the GLib main context is run, and that callbacks bound to a
 * shared owner go quiet once it is destroyed. The queue tests post first and then turn the loop
 * themselves with runMainLoopUntil, so nothing can run in between.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/Weak.h"
#include "Support/TestSupport.h"

using namespace nimbal;
using namespace std::chrono_literals;

TEST(MainQueue, RunsLaterOnTheMainContextInOrder) {
    std::vector<int> seen;
    MainQueue::post([&] { seen.push_back(1); });
    MainQueue::post([&] { seen.push_back(2); });
    EXPECT_TRUE(seen.empty()) << "post must never run the work inside the call";
    // Joining before the loop turns fixes this post as the third, and its closure still runs on
    // the main thread, so seen needs no lock.
    std::thread([&] { MainQueue::post([&] { seen.push_back(3); }); }).join();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return seen.size() == 3; }, 10s));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, PostAfterWaits) {
    bool ran = false;
    auto start = std::chrono::steady_clock::now();
    MainQueue::postAfter(0.15, [&] { ran = true; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return ran; }, 10s));
    // The bound is 10 ms under the 150 ms delay to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

TEST(Weak, DoesNothingOnceTheOwnerIsGone) {
    struct Owner {
        int calls = 0;
    };
    auto owner = std::make_shared<Owner>();
    auto cb = weakly(owner, [](Owner& o, int by) { o.calls += by; });
    auto answer = weaklyOr(owner, -1, [](Owner& o) { return o.calls; });
    cb(2);
    EXPECT_EQ(owner->calls, 2);
    EXPECT_EQ(answer(), 2);
    owner.reset();
    cb(5);  // must not touch freed memory (ASan would tell)
    EXPECT_EQ(answer(), -1);
}

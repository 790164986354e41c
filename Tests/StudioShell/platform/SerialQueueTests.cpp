/*
 * Exercises a queue that runs closures on one named worker thread: ordering under several posters,
 * delayed work, nested sync, and destruction from the worker itself. Closures record what happened
 * in locals, and the tests read those after a sync, under a mutex or through an atomic flag.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "StudioShell/platform/SerialQueue.h"

using namespace nimbal;
using namespace std::chrono_literals;

namespace {

std::string threadName() {
    // Linux limits a thread name to 15 characters plus the terminator, so "nimbal.backend" with 14
    // comes back whole.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

TEST(SerialQueue, RunsInOrderOneAtATimeOnItsNamedThread) {
    SerialQueue queue("nimbal.backend");
    std::vector<int> order;
    std::atomic<int> inside{0};
    // This bool and the vector have no lock because the queue must run one closure at a time; the
    // atomic counter is what reveals an overlap.
    bool overlapped = false;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                queue.async([&, t, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    // Encodes poster and sequence: 2007 is poster 2's closure 7. With i below 50
                    // the two parts cannot mix.
                    order.push_back(t * 1000 + i);
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& p : posters) p.join();
    std::string name;
    // All posters have been joined, so this sync queues behind their 200 closures and order is
    // complete when it returns.
    queue.sync([&] { name = threadName(); });
    EXPECT_EQ(name, "nimbal.backend");
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    // Each poster's closures keep their own order.
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (int v : order)
            if (v / 1000 == t) {
                EXPECT_GT(v % 1000, last);
                last = v % 1000;
            }
    }
}

TEST(SerialQueue, DelayedWorkRunsByDueTimeAndSyncNestsOnTheWorker) {
    SerialQueue queue("q");
    std::mutex m;
    std::vector<std::string> seen;
    auto note = [&](std::string s) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(std::move(s));
    };
    auto began = std::chrono::steady_clock::now();
    queue.asyncAfter(0.2, [&] { note("late"); });
    queue.asyncAfter(0.05, [&] { note("early"); });
    queue.async([&] {
        // The inner closure runs within the outer one, so "nested" is noted before "now".
        queue.sync([&] { note("nested"); });  // must not wait for itself
        note("now");
    });
    while (true) {
        {
            std::lock_guard<std::mutex> g(m);
            if (seen.size() == 4) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - began, 20s);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, 190ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"nested", "now", "early", "late"}));
}

TEST(SerialQueue, LastOwnerLettingGoOnTheWorkerDoesNotDeadlock) {
    struct Owner {
        SerialQueue queue{"owner"};
    };
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = owner;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    owner->queue.async([held = owner, flag]() mutable {
        // The pause gives the test thread time to drop its own reference, leaving held as the last
        // one.
        std::this_thread::sleep_for(50ms);
        held.reset();  // the queue's own destructor now runs on its worker
        *flag = true;
    });
    owner.reset();
    for (int i = 0; i < 4000 && !*flag; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(*flag);
    EXPECT_TRUE(weak.expired());
    // Dropped work is destroyed, not run, once the queue is gone.
    auto ran = std::make_shared<bool>(false);
    {
        SerialQueue queue("drop");
        // ran is captured by value, so the closure owns a share of the flag however long the queue
        // keeps it.
        queue.asyncAfter(10, [ran] { *ran = true; });
    }
    EXPECT_FALSE(*ran);
}

#include "StudioShell/platform/SerialQueue.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace nimbal {

using Clock = std::chrono::steady_clock;

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> ready;
    // Keyed by due time, then by a sequence number so equal times keep their order.
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> delayed;
    std::uint64_t sequence = 0;
    bool stopping = false;
    std::thread::id worker;
};

namespace {

void drain(const std::shared_ptr<SerialQueue::State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stopping) {
        auto now = Clock::now();
        while (!state->delayed.empty() && state->delayed.begin()->first.first <= now) {
            state->ready.push_back(std::move(state->delayed.begin()->second));
            state->delayed.erase(state->delayed.begin());
        }
        if (!state->ready.empty()) {
            auto work = std::move(state->ready.front());
            state->ready.pop_front();
            lock.unlock();
            work();
            // The closure and whatever it captured go here, off the lock.
            work = nullptr;
            lock.lock();
            continue;
        }
        if (state->delayed.empty()) {
            state->wake.wait(lock);
        } else {
            state->wake.wait_until(lock, state->delayed.begin()->first.first);
        }
    }
    // Dropped closures are destroyed outside the lock: they may own what owns this queue.
    auto ready = std::move(state->ready);
    auto delayed = std::move(state->delayed);
    lock.unlock();
}

}  // namespace

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
    std::thread worker([state = state_, name = std::move(name)] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        drain(state);
    });
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->worker = worker.get_id();
    worker_ = std::move(worker);
}

SerialQueue::~SerialQueue() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    const bool onWorker = state_->worker == std::this_thread::get_id();
    lock.unlock();
    // The last owner let go inside one of our own closures: the worker cannot join itself,
    // so it finishes that closure on its own reference to the state and then ends.
    if (onWorker) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

bool SerialQueue::isCurrent() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->worker == std::this_thread::get_id();
}

void SerialQueue::async(std::function<void()> work) {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->ready.push_back(std::move(work));
    state_->wake.notify_all();
}

void SerialQueue::asyncAfter(double seconds, std::function<void()> work) {
    auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    std::lock_guard<std::mutex> g(state_->mutex);
    if (state_->stopping) return;
    state_->delayed.emplace(std::make_pair(due, state_->sequence++), std::move(work));
    state_->wake.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    async([&] {
        work();
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

}  // namespace nimbal

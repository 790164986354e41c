#pragma once
// One named worker thread draining a FIFO of closures: the supervisor's serial queue.
// Closures run one at a time, in the order they were queued (delayed ones when their time
// comes). The destructor lets the running closure finish, drops the rest and joins the worker.
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace nimbal {

class SerialQueue {
public:
    // `name` becomes the thread's name (at most 15 bytes are kept by the kernel).
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    void asyncAfter(double seconds, std::function<void()> work);
    // Runs `work` on the worker and waits for it; on the worker itself it runs inline.
    void sync(const std::function<void()>& work);

    bool isCurrent() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace nimbal

#pragma once
// A Wayland session for one test: Debian's weston on a socket of its own in the test's
// XDG_RUNTIME_DIR, with GDK told to use it. It runs as a window on the test's Xvfb rather
// than headless: the headless backend has no seat, and GTK and WebKit do not expect a
// compositor without one (they fail assertions on every focus change). Construct it after
// the test's TempHome and GuiSession (whose display and session bus it uses) and before GTK
// is initialised.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.h"

namespace nimbal::test {

class Weston {
public:
    explicit Weston(const fs::path& log)
        : socket_("nimbal-test-" + std::to_string(::getpid())),
          weston_(std::make_unique<Child>(
              std::vector<std::string>{"weston", "--backend=x11-backend.so", "--use-pixman",
                                       "--socket=" + socket_, "--idle-time=0", "--width=1800",
                                       "--height=1100"},
              log)) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime) throw std::runtime_error("no XDG_RUNTIME_DIR");
        const fs::path path = fs::path(runtime) / socket_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(path)) {
            if (!weston_->running() || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("weston did not start: " + readFile(log));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", socket_));
        env_.push_back(std::make_unique<ScopedEnv>("GDK_BACKEND", "wayland"));
        // Nothing may fall back to the X display the session also has.
        env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", std::nullopt));
    }
    Weston(const Weston&) = delete;
    Weston& operator=(const Weston&) = delete;

private:
    std::string socket_;
    std::unique_ptr<Child> weston_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace nimbal::test

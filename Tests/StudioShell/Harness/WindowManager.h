#pragma once
// A real window manager (openbox, unless told another) on the test's private display, for what only
// a window manager does: minimising, stacking, and deciding which window is active. It reads the
// answers the way a desktop's panel does, from the root window's EWMH properties, over its
// own X connection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.h"

namespace nimbal::test {

class WindowManager {
public:
    // Needs DISPLAY set (a GuiSession) and a private HOME (its configuration is the default).
    // `command` is another window manager to run in openbox's place.
    explicit WindowManager(const fs::path& log,
                           std::vector<std::string> command = {"openbox", "--sm-disable"})
        : display_(XOpenDisplay(nullptr)), wm_(std::make_unique<Child>(std::move(command), log)) {
        if (!display_) throw std::runtime_error("no X display");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!running()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("openbox did not take the display");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~WindowManager() {
        wm_.reset();
        XCloseDisplay(display_);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // The window the manager has made active, if any.
    std::optional<Window> active() {
        auto v = windows(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
        if (v.empty() || v[0] == 0) return std::nullopt;
        return v[0];
    }
    // Managed windows, bottom to top.
    std::vector<Window> stacking() {
        return windows(DefaultRootWindow(display_), "_NET_CLIENT_LIST_STACKING");
    }
    // The managed windows a process owns (by _NET_WM_PID).
    std::vector<Window> windowsOf(pid_t pid) {
        std::vector<Window> out;
        for (Window w : windows(DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
            auto p = cardinals(w, "_NET_WM_PID");
            if (!p.empty() && pid_t(p[0]) == pid) out.push_back(w);
        }
        return out;
    }
    bool isTopmost(Window w) {
        auto s = stacking();
        return !s.empty() && s.back() == w;
    }
    bool isMinimised(Window w) {
        const Atom hidden = XInternAtom(display_, "_NET_WM_STATE_HIDDEN", False);
        for (long a : cardinals(w, "_NET_WM_STATE", XA_ATOM))
            if (Atom(a) == hidden) return true;
        return false;
    }

private:
    bool running() {
        auto check = windows(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK");
        return !check.empty() && check[0] != 0;
    }
    std::vector<long> cardinals(Window w, const char* name, Atom type = AnyPropertyType) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> out;
        XSync(display_, False);
        if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 1024, False,
                               type, &actual, &format, &count, &after, &data) == Success &&
            data && format == 32) {
            const long* values = reinterpret_cast<const long*>(data);
            out.assign(values, values + count);
        }
        if (data) XFree(data);
        return out;
    }
    std::vector<Window> windows(Window w, const char* name) {
        std::vector<Window> out;
        for (long v : cardinals(w, name)) out.push_back(Window(v));
        return out;
    }

    Display* display_;
    std::unique_ptr<Child> wm_;
};

}  // namespace nimbal::test

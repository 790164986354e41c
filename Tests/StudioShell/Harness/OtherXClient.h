#pragma once
// Another X client on the test's display: a connection of its own that grabs keys on the
// root window the way any other application would, so the shell meets a key already taken.
// Also real key presses through xdotool (XTest), which reach whoever grabbed them.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <stdexcept>
#include <string>

#include "Support/TestSupport.h"

namespace nimbal::test {

class OtherXClient {
public:
    OtherXClient() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("cannot open the display");
    }
    ~OtherXClient() { XCloseDisplay(display_); }
    OtherXClient(const OtherXClient&) = delete;
    OtherXClient& operator=(const OtherXClient&) = delete;

    // Grabs the key under the plain and every lock state; true when the server granted all.
    bool grab(KeySym keysym, unsigned modifiers) {
        const KeyCode code = XKeysymToKeycode(display_, keysym);
        const unsigned locks[] = {0, LockMask, Mod2Mask, Mod2Mask | LockMask};
        failed_ = false;
        // Xlib has one error handler per process; GDK's is put back at once.
        auto* previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
            if (e->error_code == BadAccess) failed_ = true;
            return 0;
        });
        for (unsigned lock : locks)
            XGrabKey(display_, code, modifiers | lock, DefaultRootWindow(display_), False,
                     GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        XSetErrorHandler(previous);
        if (failed_)
            for (unsigned lock : locks)
                XUngrabKey(display_, code, modifiers | lock, DefaultRootWindow(display_));
        XSync(display_, False);
        return !failed_;
    }

    void ungrabAll() {
        XUngrabKey(display_, AnyKey, AnyModifier, DefaultRootWindow(display_));
        XSync(display_, False);
    }

private:
    Display* display_;
    static inline bool failed_ = false;
};

// Presses and releases a key combination ("super+alt+k") while the main loop turns.
inline void pressKeys(const std::string& keys) {
    Child press({"xdotool", "key", keys});
    runMainLoopUntil([&] { return !press.running(); }, std::chrono::seconds(10));
}

}  // namespace nimbal::test

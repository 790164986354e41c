#pragma once
// The X server's side of the global hotkey: carries X11Grabs' requests to the server on the
// GDK display's connection, each checked synchronously so its error comes back with it, reads
// the keyboard's key codes and modifier map, and reports key presses on the root window.
// Main thread only.
#include <functional>
#include <memory>
#include <vector>

#include "StudioShell/Preferences/X11Grabs.h"

typedef struct _XDisplay Display;

namespace nimbal {

class X11Keyboard {
public:
    // Absent when GDK's default display is not an X11 display.
    static std::unique_ptr<X11Keyboard> forDefaultDisplay();
    ~X11Keyboard();
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    // The key codes of every keysym a hotkey may use, and the Super, Alt and NumLock bits.
    X11Grabs::Keyboard read() const;
    // Sends each request on the root window and waits for its answer.
    X11Grabs::Replies perform(const std::vector<X11Grabs::Request>& requests);
    // Every key press delivered to the root window (grabbed keys arrive there).
    void setOnKeyPress(std::function<void(unsigned keycode, unsigned state)> onKeyPress);

private:
    X11Keyboard(void* gdkDisplay, Display* display);

    void* gdkDisplay_;
    Display* display_;
    std::function<void(unsigned, unsigned)> onKeyPress_;
    bool filtering_ = false;
};

}  // namespace nimbal

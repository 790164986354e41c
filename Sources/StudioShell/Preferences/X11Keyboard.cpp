/*
 * Runs the hotkey's traffic over the X connection that GDK already has open. It collects key codes
 * and modifier bits into a Keyboard value, sends grab and ungrab requests one at a time with an
 * error code for each, and passes root window key presses from a GDK event filter to the stored
 * callback. The filter holds the address of onKeyPress_, which ties its lifetime to this object.
 */
#include "StudioShell/Preferences/X11Keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include "GLibBase/MainThread.h"
#include "StudioShell/Preferences/HotkeyKeysyms.h"

namespace nimbal {

namespace {

// Looks up the callback through its address on each event, so replacing or emptying it takes
// effect without reinstalling the filter. It returns CONTINUE throughout, leaving the event to
// GDK's normal handling.
GdkFilterReturn filterKeyPress(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    const auto* event = static_cast<XEvent*>(xevent);
    if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
    auto* self = static_cast<std::function<void(unsigned, unsigned)>*>(data);
    if (*self) (*self)(event->xkey.keycode, event->xkey.state);
    return GDK_FILTER_CONTINUE;
}

}  // namespace

std::unique_ptr<X11Keyboard> X11Keyboard::forDefaultDisplay() {
    assertMainThread();
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return std::unique_ptr<X11Keyboard>(
        new X11Keyboard(display, gdk_x11_display_get_xdisplay(display)));
}

X11Keyboard::X11Keyboard(void* gdkDisplay, Display* display)
    : gdkDisplay_(gdkDisplay), display_(display) {}

// Removal must name the same function and data pointer as the installation, or GDK would go on
// calling the filter with a dangling address.
X11Keyboard::~X11Keyboard() {
    if (filtering_)
        gdk_window_remove_filter(gdk_get_default_root_window(), filterKeyPress, &onKeyPress_);
}

X11Grabs::Keyboard X11Keyboard::read() const {
    assertMainThread();
    X11Grabs::Keyboard keyboard;
    // XKeysymToKeycode answers 0 for a keysym no key produces; such keysyms stay out of the map.
    for (std::uint32_t keyCode = 0; keyCode < 256; ++keyCode)
        if (auto keysym = HotkeyKeysyms::forKeyCode(keyCode))
            if (KeyCode code = XKeysymToKeycode(display_, keysym->value))
                keyboard.keycodes[keysym->value] = code;

    // Which modifier bit each of Super, Alt and NumLock sets on this server.
    if (XModifierKeymap* map = XGetModifierMapping(display_)) {
        // The map is eight rows of max_keypermod key codes. With 4 per row, modifier 6 (Mod4)
        // occupies entries 24 to 27 and yields bit 1 << 6 = 64.
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
                // Rows are padded with 0 where a modifier has fewer keys.
                if (!code) continue;
                const KeySym sym = XkbKeycodeToKeysym(display_, code, 0, 0);
                const unsigned bit = 1u << modifier;
                if (sym == XK_Super_L || sym == XK_Super_R) keyboard.superMask |= bit;
                if (sym == XK_Alt_L || sym == XK_Alt_R) keyboard.altMask |= bit;
                if (sym == XK_Num_Lock) keyboard.numLockMask |= bit;
            }
        }
        XFreeModifiermap(map);
    }
    return keyboard;
}

X11Grabs::Replies X11Keyboard::perform(const std::vector<X11Grabs::Request>& requests) {
    assertMainThread();
    auto* display = static_cast<GdkDisplay*>(gdkDisplay_);
    const Window root = DefaultRootWindow(display_);
    X11Grabs::Replies replies;
    for (const auto& r : requests) {
        // Without a trap, a refused grab would reach GDK's X error handler, which by default ends
        // the process. One trap per request ties each error to its own reply.
        gdk_x11_display_error_trap_push(display);
        if (r.kind == X11Grabs::Request::Kind::grab)
            XGrabKey(display_, static_cast<int>(r.keycode), r.modifiers, root, False, GrabModeAsync,
                     GrabModeAsync);
        else
            XUngrabKey(display_, static_cast<int>(r.keycode), r.modifiers, root);
        // Pops with a round trip, so the request's error (if any) is its answer.
        replies.push_back(gdk_x11_display_error_trap_pop(display));
    }
    return replies;
}

void X11Keyboard::setOnKeyPress(std::function<void(unsigned, unsigned)> onKeyPress) {
    assertMainThread();
    onKeyPress_ = std::move(onKeyPress);
    if (!filtering_) {
        gdk_window_add_filter(gdk_get_default_root_window(), filterKeyPress, &onKeyPress_);
        filtering_ = true;
    }
}

}  // namespace nimbal

/*
 * Registers one shortcut through either X11 key grabs or the desktop portal, a choice made once
 * and kept. A new registration first lets go of the old shortcut, then tries the new one. Presses
 * from both routes meet in pressed(), which posts them to the main queue instead of calling
 * `onPress` directly.
 */
#include "StudioShell/Preferences/GlobalHotkey.h"

#include <gdk/gdkx.h>

#include "GLibBase/MainThread.h"
#include "StudioShell/Preferences/HotkeyStatus.h"
#include "StudioShell/Preferences/PortalShortcuts.h"
#include "StudioShell/Preferences/X11Grabs.h"
#include "StudioShell/Preferences/X11Keyboard.h"
#include "StudioShell/platform/MainQueue.h"

namespace nimbal {

GlobalHotkey::GlobalHotkey(Path path) : path_(path) {
    assertMainThread();
}

GlobalHotkey::~GlobalHotkey() {
    if (keyboard_ && grabs_) keyboard_->perform(grabs_->release());
}

void GlobalHotkey::connectOnce() {
    if (connected_) return;
    // Set before the attempt, so a missing X11 keyboard is not looked for again: later
    // registrations answer `unavailable`.
    connected_ = true;
    if (path_ == Path::automatic) {
        GdkDisplay* display = gdk_display_get_default();
        path_ = display && GDK_IS_X11_DISPLAY(display) ? Path::x11 : Path::portal;
    }
    if (path_ == Path::x11) {
        keyboard_ = X11Keyboard::forDefaultDisplay();
        if (!keyboard_) return;
        grabs_ = std::make_unique<X11Grabs>(keyboard_->read());
        keyboard_->setOnKeyPress([this](unsigned keycode, unsigned state) {
            if (grabs_->isPress(keycode, state)) pressed();
        });
    } else {
        portal_ = std::make_unique<PortalShortcuts>();
        portal_->onActivated = [this] { pressed(); };
    }
}

void GlobalHotkey::pressed() {
    MainQueue::post([this, alive = std::weak_ptr<bool>(alive_)] {
        // `alive_` expires with the object, so it is checked before `this` is touched.
        if (alive.lock() && onPress) onPress();
    });
}

void GlobalHotkey::registerHotkey(const std::optional<Hotkey>& hotkey, Done done) {
    assertMainThread();
    // Clearing a shortcut that was never set must not open a keyboard or portal connection.
    if (!hotkey && !connected_) return done(HotkeyStatus::ok);
    connectOnce();
    if (grabs_) {
        keyboard_->perform(grabs_->release());
        if (!hotkey) return done(HotkeyStatus::ok);
        auto requests = grabs_->grab(*hotkey);
        if (!requests) return done(requests.error());
        const auto outcome = grabs_->granted(keyboard_->perform(requests.value()));
        if (!outcome.undo.empty()) keyboard_->perform(outcome.undo);
        return done(outcome.status);
    }
    if (portal_) return portal_->bind(hotkey, std::move(done));
    done(hotkey ? HotkeyStatus::unavailable : HotkeyStatus::ok);
}

}  // namespace nimbal

/*
 * Turns a hotkey into X key grab requests, judges the server's replies and matches key presses
 * against the shortcut held. A successful grab leaves its key in pending_; granted consumes that
 * and moves it to held_ only if each request succeeded. Requests are rebuilt from key code and
 * modifiers by one helper, so replies line up by index and ungrabs mirror the grabs. Because grab
 * leaves held_ alone, the old shortcut's ungrab requests must be taken from release before a new
 * key is accepted.
 */
#include "StudioShell/Preferences/X11Grabs.h"

#include <X11/X.h>

#include <algorithm>
#include <utility>

#include "StudioShell/Preferences/HotkeyKeysyms.h"
#include "StudioShell/Preferences/HotkeyStatus.h"

namespace nimbal {

namespace {

// The modifier bits a key press state can carry; the rest are pointer buttons.
constexpr unsigned kModifierBits =
    ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

}  // namespace

// With superMask 64, command plus shift gives 64 | 1 = 65. A modifier whose keyboard mask is 0
// silently adds nothing, which is why grab checks for that case itself.
unsigned X11Grabs::modifiers(std::uint32_t masks) const {
    const std::pair<std::uint32_t, unsigned> table[] = {
        {Hotkey::command, keyboard_.superMask},
        {Hotkey::option, keyboard_.altMask},
        {Hotkey::control, ControlMask},
        {Hotkey::shift, ShiftMask},
    };
    unsigned out = 0;
    for (auto [mask, bits] : table)
        if (masks & mask) out |= bits;
    return out;
}

// X matches a grab's modifiers exactly, so each lock combination needs its own request. With
// numLockMask 16 the states are 0, 2, 16 and 18.
std::vector<unsigned> X11Grabs::lockStates() const {
    std::vector<unsigned> states{0, LockMask};
    // A keyboard without NumLock in its modifier map has only the CapsLock states.
    if (keyboard_.numLockMask && keyboard_.numLockMask != LockMask) {
        states.push_back(keyboard_.numLockMask);
        states.push_back(keyboard_.numLockMask | LockMask);
    }
    return states;
}

std::vector<X11Grabs::Request> X11Grabs::requests(Request::Kind kind, unsigned keycode,
                                                  unsigned mods) const {
    std::vector<Request> out;
    for (unsigned lock : lockStates()) out.push_back({kind, keycode, mods | lock});
    return out;
}

std::vector<X11Grabs::Request> X11Grabs::release() {
    pending_.reset();
    if (!held_) return {};
    auto out = requests(Request::Kind::ungrab, held_->keycode, held_->modifiers);
    held_.reset();
    return out;
}

Expected<std::vector<X11Grabs::Request>, std::int32_t> X11Grabs::grab(const Hotkey& hotkey) {
    // A new attempt discards an unanswered one, even when it then fails.
    pending_.reset();
    const auto keysym = HotkeyKeysyms::forKeyCode(hotkey.keyCode);
    if (!keysym) return unexpected(HotkeyStatus::noKey);
    const auto keycode = keyboard_.keycodes.find(keysym->value);
    // Key code 0 is AnyKey to X, so a grab on it would take the whole keyboard.
    if (keycode == keyboard_.keycodes.end() || keycode->second == 0)
        return unexpected(HotkeyStatus::noKey);
    const unsigned mods = modifiers(hotkey.modifiers);
    // Super or Alt missing from the modifier map would grab a weaker shortcut than asked.
    if (((hotkey.modifiers & Hotkey::command) && !keyboard_.superMask) ||
        ((hotkey.modifiers & Hotkey::option) && !keyboard_.altMask))
        return unexpected(HotkeyStatus::noKey);
    pending_ = Key{keycode->second, mods};
    return requests(Request::Kind::grab, keycode->second, mods);
}

X11Grabs::Outcome X11Grabs::granted(const Replies& replies) {
    // Emptying pending_ here means one grab is judged once; a second call reports noKey.
    const auto asked = std::exchange(pending_, std::nullopt);
    if (!asked) return {HotkeyStatus::noKey, {}};
    const auto all = requests(Request::Kind::grab, asked->keycode, asked->modifiers);
    const bool complete = replies.size() == all.size();
    if (complete && std::all_of(replies.begin(), replies.end(), [](int e) { return e == 0; })) {
        held_ = asked;
        return {HotkeyStatus::ok, {}};
    }
    Outcome out{HotkeyStatus::noKey, {}};
    int firstError = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        // A missing reply counts neither as an error nor as a grab to undo. Replies {0, 10, 0, 0}
        // undo requests 0, 2 and 3 and report inUse, 10 being BadAccess.
        const int error = i < replies.size() ? replies[i] : 0;
        if (i < replies.size() && error == 0)
            out.undo.push_back({Request::Kind::ungrab, all[i].keycode, all[i].modifiers});
        if (error != 0 && firstError == 0) firstError = error;
    }
    const bool taken = std::find(replies.begin(), replies.end(), BadAccess) != replies.end();
    // BadAccess wins over an earlier error of another kind; noKey remains for replies that are
    // merely too few or too many.
    out.status = taken ? HotkeyStatus::inUse : firstError != 0 ? firstError : HotkeyStatus::noKey;
    return out;
}

bool X11Grabs::isPress(unsigned keycode, unsigned state) const {
    if (!held_ || keycode != held_->keycode) return false;
    const unsigned locks = LockMask | keyboard_.numLockMask;
    // Held modifiers 64 match state 64 | 16 | 256: NumLock (16) and the first pointer button (256)
    // are masked out before comparing.
    return (state & kModifierBits & ~locks) == held_->modifiers;
}

}  // namespace nimbal

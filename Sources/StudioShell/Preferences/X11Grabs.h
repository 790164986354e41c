#pragma once
// The X11 side of the global hotkey as values: which grab requests register a hotkey on this
// keyboard, what the server's answers to them mean, and whether a key press is the hotkey.
// It talks to no display: X11Keyboard carries the requests to the server and brings the
// answers back, so every decision here can be checked without one.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "ShellPolicy/AppPrefs.h"
#include "ShellPolicy/Expected.h"

namespace nimbal {

class X11Grabs {
public:
    // What the server's keyboard looks like, as far as grabbing needs it.
    struct Keyboard {
        // The modifier bits that Super, Alt and NumLock set in the server's modifier map.
        unsigned superMask = 0;
        unsigned altMask = 0;
        unsigned numLockMask = 0;
        // Keysym to the key code that types it; keysyms the keyboard lacks are missing.
        std::map<unsigned long, unsigned> keycodes;
        bool operator==(const Keyboard&) const = default;
    };

    struct Request {
        enum class Kind { grab, ungrab };
        Kind kind;
        unsigned keycode;
        unsigned modifiers;
        bool operator==(const Request&) const = default;
    };

    // The server's answer to each request, in order: its X error code, 0 when it succeeded.
    using Replies = std::vector<int>;

    struct Outcome {
        std::int32_t status;
        // Requests that take back the grabs that did succeed, when the whole did not.
        std::vector<Request> undo;
        bool operator==(const Outcome&) const = default;
    };

    explicit X11Grabs(Keyboard keyboard) : keyboard_(std::move(keyboard)) {}

    // The X modifier bits for the hotkey's modifier masks: command is Super, option is Alt,
    // control is Ctrl, shift is Shift.
    unsigned modifiers(std::uint32_t masks) const;

    // The requests that drop the shortcut held now (none when nothing is held); nothing is
    // held afterwards.
    std::vector<Request> release();
    // The requests that grab `hotkey` under every NumLock and CapsLock state, or the status
    // that says why this keyboard cannot grab it. Held only once `granted` accepts the replies.
    Expected<std::vector<Request>, std::int32_t> grab(const Hotkey& hotkey);
    // What the server made of the last `grab`'s requests. All succeeded: status 0 and the
    // shortcut is held. Otherwise BadAccess anywhere means another client holds the key.
    Outcome granted(const Replies& replies);

    // Whether a key press (its key code and modifier state) is the shortcut held now,
    // whatever the lock keys are.
    bool isPress(unsigned keycode, unsigned state) const;
    bool holding() const { return held_.has_value(); }

private:
    std::vector<unsigned> lockStates() const;
    std::vector<Request> requests(Request::Kind kind, unsigned keycode, unsigned mods) const;

    struct Key {
        unsigned keycode;
        unsigned modifiers;
    };
    Keyboard keyboard_;
    std::optional<Key> held_;
    std::optional<Key> pending_;
};

}  // namespace nimbal

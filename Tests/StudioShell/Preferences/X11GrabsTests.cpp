// The X11 hotkey's requests and the meaning of the server's replies, without a display.
#include <gtest/gtest.h>

// After the test framework: X.h defines None, a name the framework uses.
#include <X11/X.h>
#include <X11/keysym.h>

#include "ShellPolicy/AppPrefs.h"
#include "StudioShell/Preferences/HotkeyKeysyms.h"
#include "StudioShell/Preferences/HotkeyStatus.h"
#include "StudioShell/Preferences/PortalShortcuts.h"
#include "StudioShell/Preferences/X11Grabs.h"

using namespace nimbal;
using Request = X11Grabs::Request;
using Kind = X11Grabs::Request::Kind;

namespace {

// A keyboard laid out like a usual PC: Alt on Mod1, NumLock on Mod2, Super on Mod4.
X11Grabs::Keyboard pcKeyboard() {
    X11Grabs::Keyboard k;
    k.altMask = Mod1Mask;
    k.numLockMask = Mod2Mask;
    k.superMask = Mod4Mask;
    // Maps keysyms to this keyboard's keycodes. J is left out on purpose: a test below relies on
    // its absence.
    k.keycodes = {{XK_k, 45}, {XK_space, 65}, {XK_F5, 71}};
    return k;
}

Hotkey hotkey(const std::string& code, bool command, bool option, bool control, bool shift) {
    auto made = Hotkey::make(code, command, option, control, shift);
    // Throws because an unusable key here is a mistake in the test, not a result to check.
    if (!made) throw std::runtime_error("not a usable hotkey: " + code);
    return made.value();
}

}  // namespace

TEST(HotkeyKeysyms, EveryUsableKeyHasAKeysymOfItsOwn) {
    std::set<unsigned long> seen;
    for (const auto& [name, info] : Hotkey::keys()) {
        const auto keysym = HotkeyKeysyms::forKeyCode(info.keyCode);
        ASSERT_TRUE(keysym) << name;
        // NoSymbol is X's value for "no keysym", so a table entry holding it could not be grabbed.
        EXPECT_NE(keysym->value, static_cast<unsigned long>(NoSymbol)) << name;
        EXPECT_EQ(keysym->name, info.keysym) << name;
        // insert() reports false for a value already present. Two keys sharing a keysym would lead
        // to the same physical key.
        EXPECT_TRUE(seen.insert(keysym->value).second) << name << " shares a keysym";
    }
    // These codes are the program's own and not X keycodes: K is 40 here but sits at keycode 45 on
    // the test keyboard.
    EXPECT_EQ(HotkeyKeysyms::forKeyCode(40), (HotkeyKeysyms::Keysym{XK_k, "k"}));
    EXPECT_EQ(HotkeyKeysyms::forKeyCode(50), (HotkeyKeysyms::Keysym{XK_grave, "grave"}));
    EXPECT_EQ(HotkeyKeysyms::forKeyCode(36), (HotkeyKeysyms::Keysym{XK_Return, "Return"}));
    EXPECT_EQ(HotkeyKeysyms::forKeyCode(10), std::nullopt) << "no usable key has code 10";
}

TEST(X11Grabs, MapsEachModifierToItsXBit) {
    const X11Grabs grabs(pcKeyboard());
    const struct {
        std::uint32_t masks;
        unsigned bits;
    } cases[] = {
        {Hotkey::command, Mod4Mask},
        {Hotkey::option, Mod1Mask},
        {Hotkey::control, ControlMask},
        {Hotkey::shift, ShiftMask},
        {Hotkey::command | Hotkey::option | Hotkey::shift, Mod4Mask | Mod1Mask | ShiftMask},
        {0, 0},
    };
    // Bits are combined with OR, so command, option and shift together give Mod4, Mod1 and Shift,
    // and no modifier gives 0.
    for (const auto& c : cases) EXPECT_EQ(grabs.modifiers(c.masks), c.bits) << c.masks;

    // Another layout puts Super elsewhere: the bit follows the server's modifier map.
    auto other = pcKeyboard();
    other.superMask = Mod3Mask;
    EXPECT_EQ(X11Grabs(other).modifiers(Hotkey::command), unsigned(Mod3Mask));
}

TEST(X11Grabs, GrabsUnderEveryLockStateAndReleasesTheSame) {
    X11Grabs grabs(pcKeyboard());
    const auto k = hotkey("KeyK", true, true, false, false);
    const unsigned mods = Mod4Mask | Mod1Mask;
    // grab() only returns the requests to send. An X grab matches one exact modifier state, so the
    // two lock keys, each on or off, need 2 × 2 = 4 grabs for one shortcut.
    auto requests = grabs.grab(k);
    ASSERT_TRUE(requests);
    const std::vector<Request> expected = {
        {Kind::grab, 45, mods},
        {Kind::grab, 45, mods | LockMask},
        {Kind::grab, 45, mods | Mod2Mask},
        {Kind::grab, 45, mods | Mod2Mask | LockMask},
    };
    EXPECT_EQ(requests.value(), expected);
    EXPECT_FALSE(grabs.holding()) << "held only once the server said yes";
    // Takes one reply per request, in the order of the requests, with 0 for success. Only when all
    // four succeed does the object count as holding.
    EXPECT_EQ(grabs.granted({0, 0, 0, 0}), (X11Grabs::Outcome{HotkeyStatus::ok, {}}));
    EXPECT_TRUE(grabs.holding());

    std::vector<Request> release;
    // Each state grabbed has to be released separately, or the key would stay taken under some
    // lock states.
    for (const auto& r : expected) release.push_back({Kind::ungrab, r.keycode, r.modifiers});
    EXPECT_EQ(grabs.release(), release);
    EXPECT_FALSE(grabs.holding());
    EXPECT_TRUE(grabs.release().empty()) << "nothing left to release";

    // Without NumLock in the modifier map only CapsLock doubles the grabs.
    auto noNumLock = pcKeyboard();
    // With a zero mask, the NumLock states would equal the plain ones. The duplicates are dropped,
    // leaving two requests instead of four.
    noNumLock.numLockMask = 0;
    X11Grabs two(noNumLock);
    auto fewer = two.grab(k);
    ASSERT_TRUE(fewer);
    EXPECT_EQ(fewer.value(),
              (std::vector<Request>{{Kind::grab, 45, mods}, {Kind::grab, 45, mods | LockMask}}));
}

TEST(X11Grabs, RepliesDecideTheStatusAndWhatToTakeBack) {
    const unsigned mods = Mod4Mask | Mod1Mask;
    const struct {
        const char* name;
        // Replies are matched to requests by position: plain, CapsLock, NumLock, then both.
        X11Grabs::Replies replies;
        // The status, and the releases for the states that did succeed. For {BadValue, 0, 0, 0}
        // the status is BadValue itself and the last three states are released. With BadAccess
        // anywhere in the list the status is inUse, even after an earlier BadValue.
        X11Grabs::Outcome outcome;
    } cases[] = {
        {"another client holds every state",
         {BadAccess, BadAccess, BadAccess, BadAccess},
         {HotkeyStatus::inUse, {}}},
        // Another client grabbed only the NumLock state: the two that succeeded come back.
        {"another client holds one state",
         {0, 0, BadAccess, BadAccess},
         {HotkeyStatus::inUse, {{Kind::ungrab, 45, mods}, {Kind::ungrab, 45, mods | LockMask}}}},
        {"another error is its code",
         {BadValue, 0, 0, 0},
         {BadValue,
          {{Kind::ungrab, 45, mods | LockMask},
           {Kind::ungrab, 45, mods | Mod2Mask},
           {Kind::ungrab, 45, mods | Mod2Mask | LockMask}}}},
        {"BadAccess wins over other errors",
         {BadValue, BadAccess, 0, 0},
         {HotkeyStatus::inUse,
          {{Kind::ungrab, 45, mods | Mod2Mask}, {Kind::ungrab, 45, mods | Mod2Mask | LockMask}}}},
        {"missing replies are a failure",
         {0, 0},
         {HotkeyStatus::noKey, {{Kind::ungrab, 45, mods}, {Kind::ungrab, 45, mods | LockMask}}}},
    };
    for (const auto& c : cases) {
        // A new object for each case, so that no state carries over from the previous replies.
        X11Grabs grabs(pcKeyboard());
        ASSERT_TRUE(grabs.grab(hotkey("KeyK", true, true, false, false))) << c.name;
        EXPECT_EQ(grabs.granted(c.replies), c.outcome) << c.name;
        EXPECT_FALSE(grabs.holding()) << c.name;
        // The releases were already handed out in the outcome, so release() must not repeat them.
        EXPECT_TRUE(grabs.release().empty()) << c.name << ": a failed grab holds nothing";
    }
}

TEST(X11Grabs, AKeyTheKeyboardLacksIsRefusedBeforeAnyRequest) {
    X11Grabs grabs(pcKeyboard());
    auto missing = grabs.grab(hotkey("KeyJ", true, true, false, false));  // no XK_j on it
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), HotkeyStatus::noKey);

    // Without Super in the modifier map a ⌘ shortcut would grab a weaker one.
    auto noSuper = pcKeyboard();
    // With no bit for Super, Super+Alt+K would shrink to Alt+K and take a shortcut the user did
    // not ask for, so grab() refuses it.
    noSuper.superMask = 0;
    X11Grabs weaker(noSuper);
    auto refused = weaker.grab(hotkey("KeyK", true, true, false, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), HotkeyStatus::noKey);
    // Only a shortcut that uses the missing modifier is refused; the same keyboard still accepts
    // Ctrl+Alt+K.
    EXPECT_TRUE(weaker.grab(hotkey("KeyK", false, true, true, false))) << "⌃⌥K needs no Super";
}

TEST(X11Grabs, APressMatchesWhateverTheLockKeysAre) {
    X11Grabs grabs(pcKeyboard());
    EXPECT_FALSE(grabs.isPress(45, Mod4Mask | Mod1Mask)) << "nothing held yet";
    ASSERT_TRUE(grabs.grab(hotkey("KeyK", true, true, false, false)));
    // Needed before the cases below: grab() alone leaves the object not holding, and a press
    // counts only while it holds.
    grabs.granted({0, 0, 0, 0});
    const unsigned mods = Mod4Mask | Mod1Mask;
    const struct {
        unsigned keycode;
        unsigned state;
        bool press;
    } cases[] = {
        {45, mods, true},
        {45, mods | LockMask, true},
        {45, mods | Mod2Mask | LockMask, true},
        {45, mods | Button1Mask, true},  // a held mouse button is not a modifier
        {45, mods | ShiftMask, false},
        {45, Mod4Mask, false},
        {46, mods, false},
    };
    // CapsLock, NumLock and mouse buttons are ignored, but the other modifiers must match exactly:
    // an added Shift fails, and so does Super without Alt. Keycode 46 fails even with the right
    // modifiers.
    for (const auto& c : cases)
        EXPECT_EQ(grabs.isPress(c.keycode, c.state), c.press) << c.keycode << " " << c.state;
    grabs.release();
    // An event that arrives after the release is no longer taken for the shortcut.
    EXPECT_FALSE(grabs.isPress(45, mods));
}

TEST(PortalShortcuts, AsksForTheTriggerInThePortalsSyntax) {
    const struct {
        Hotkey hotkey;
        // CTRL comes first, then ALT, then SHIFT or LOGO, whichever are set, and command is
        // written as LOGO. The key goes by its keysym name, so "ArrowUp" becomes "Up" and "Space"
        // becomes "space".
        std::string trigger;
    } cases[] = {
        {hotkey("KeyK", true, true, false, false), "ALT+LOGO+k"},
        {hotkey("Space", false, false, true, true), "CTRL+SHIFT+space"},
        {hotkey("F5", false, true, true, true), "CTRL+ALT+SHIFT+F5"},
        {hotkey("ArrowUp", true, false, true, false), "CTRL+LOGO+Up"},
    };
    for (const auto& c : cases) EXPECT_EQ(PortalShortcuts::trigger(c.hotkey), c.trigger);
    // Built directly, because Hotkey::make is meant for usable keys. Code 10 has no keysym, so
    // there is no name to put in a trigger and the result is empty.
    EXPECT_EQ(PortalShortcuts::trigger(Hotkey{10, Hotkey::command, "?"}), std::nullopt);
}

#pragma once
// The X keysym of every key a hotkey may use, found by the hotkey's stored key code through
// the key table's keysym names (Hotkey::keys()).
#include <cstdint>
#include <optional>
#include <string>

namespace nimbal::HotkeyKeysyms {

struct Keysym {
    unsigned long value;
    // The keysym's name, as xkb and the shortcuts portal spell it ("k", "F5", "space").
    std::string name;
    bool operator==(const Keysym&) const = default;
};

// Absent for a key code that no usable hotkey key has.
std::optional<Keysym> forKeyCode(std::uint32_t keyCode);

}  // namespace nimbal::HotkeyKeysyms

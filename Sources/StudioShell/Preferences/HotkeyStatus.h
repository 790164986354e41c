#pragma once
// What a global shortcut registration answers: 0 for success, otherwise why it failed.
// A failed X request that is not one of these answers its X error code (a small positive
// number).
#include <cstdint>

namespace nimbal::HotkeyStatus {

inline constexpr std::int32_t ok = 0;
// Another client holds the key (X's BadAccess); the value callers have always compared with.
inline constexpr std::int32_t inUse = -9878;
// The session offers no way to grab keys: no X11 display and no shortcuts portal.
inline constexpr std::int32_t unavailable = -1;
// This keyboard has no key that types the shortcut's key.
inline constexpr std::int32_t noKey = -2;
// The portal did not bind the shortcut (the user declined, or it answered an error).
inline constexpr std::int32_t portalRefused = -3;
// The portal gave no answer in time.
inline constexpr std::int32_t portalNoAnswer = -4;
// A later registration came before the portal answered this one; it changed nothing.
inline constexpr std::int32_t superseded = -5;

}  // namespace nimbal::HotkeyStatus

#pragma once
// The script the shell injects at document start into the top frame of every page load: it
// defines the page's native API `window.nimbal` and turns each call into a message for the
// native handler "nimbal", and it adds the full paths of dropped files and the HTML title bar's
// window drag and its double click (maximise).
#include <string>
#include <string_view>

namespace nimbal::BridgeScript {

// The member every message carries so the native side knows the top frame's script sent it.
// Only that script holds the value: it is captured before any page script runs and kept in the
// script's closure, where no exposed function's source text shows it.
inline constexpr std::string_view secretMember = "$frame";

// Elements inside the title bar that keep their own mouse handling.
inline constexpr std::string_view noDragSelector =
    "button, select, input, textarea, a, label, [contenteditable], [role=button], [role=tab]";

// The whole script for `platform` (what `window.nimbal.platform` reports) and `secret`.
std::string source(const std::string& platform, const std::string& secret);

}  // namespace nimbal::BridgeScript

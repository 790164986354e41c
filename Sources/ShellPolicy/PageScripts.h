#pragma once
// The small pieces of page code the shell runs: the placeholder page shown while no
// application page is loaded, and the scripts that run a page command, read the page's
// command list and read its GPU setting.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ShellPolicy/Theme.h"

namespace nimbal::PageScripts {

// A complete HTML page showing one status line in the theme's colours. With `delayed` the
// line fades in after 0.4 s (1 ms fade under reduced motion). Only "&" and "<" are escaped.
std::string placeholder(const std::string& message, Theme::Mode mode, bool delayed,
                        const std::string& productName);

// Offers the ids to the page's runner in order and evaluates to true at the first it accepts
// with exactly true, false otherwise. Absent when the ids are not valid UTF-8.
std::optional<std::string> run(const std::vector<std::string>& ids);

// Evaluates to the ids of the page's commands, or null when the page has no runner.
inline constexpr std::string_view commandListScript =
    "(() => { const u = window.nimbalUI; if (!u || typeof u.run !== \"function\") return null;\n"
    "  return (Array.isArray(u.commands) ? u.commands : []).map((c) => c && c.id)"
    ".filter((id) => typeof id === \"string\"); })()";

// Evaluates to the page's GPU mode string, or null.
inline constexpr std::string_view gpuModeScript =
    "(() => { const m = window.nimbalUI && window.nimbalUI.prefs && "
    "window.nimbalUI.prefs.gpuMode;\n"
    "  return typeof m === \"string\" ? m : null; })()";

// The body of the async function that waits for the page to boot.
inline constexpr std::string_view bootScriptBody = "await window.nimbalBooted; return true;";

}  // namespace nimbal::PageScripts

/*
 * Reads the desktop's button setting into an ordered list for each side, and writes the room the
 * buttons take as CSS variables. The start side is read first, so a button named on both sides
 * stays there.
 */
#include "ShellPolicy/DecorationLayout.h"

#include <algorithm>
#include <optional>

namespace nimbal::DecorationLayout {

namespace {

std::optional<Button> buttonNamed(std::string_view name) {
    if (name == "close") return Button::close;
    if (name == "minimize") return Button::minimize;
    if (name == "maximize") return Button::maximize;
    return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

void readSide(std::string_view side, std::vector<Button>& into, const Layout& seen) {
    while (true) {
        const auto comma = side.find(',');
        // Without a further comma the length is npos, so substr takes the whole rest and the last
        // name is read before the return.
        if (auto b = buttonNamed(trimmed(side.substr(0, comma)))) {
            const auto has = [&](const std::vector<Button>& v) {
                return std::find(v.begin(), v.end(), *b) != v.end();
            };
            // Names from both sides are checked, so "close,minimize:close" gives close and
            // minimize at the start and an empty end.
            if (!has(seen.start) && !has(seen.end) && !has(into)) into.push_back(*b);
        }
        if (comma == std::string_view::npos) return;
        side.remove_prefix(comma + 1);
    }
}

}  // namespace

Layout parse(std::string_view setting) {
    Layout out;
    const auto colon = setting.find(':');
    readSide(setting.substr(0, colon), out.start, out);
    if (colon != std::string_view::npos) readSide(setting.substr(colon + 1), out.end, out);
    return out;
}

std::string pageStyle(int startRoom, int endRoom) {
    return ":root { --window-buttons-start: " + std::to_string(std::max(startRoom, 0)) +
           "px; --window-buttons-end: " + std::to_string(std::max(endRoom, 0)) + "px; }";
}

}  // namespace nimbal::DecorationLayout

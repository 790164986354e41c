/*
 * Works out which switches to add to an environment from that environment and the GPU finding; the
 * map passed in stays as it is and the caller applies the result.
 */
#include "ShellPolicy/PaintingChoice.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace nimbal::PaintingChoice {

namespace {

// The GL library's own spellings of a true switch.
bool forcesSoftwareGL(const std::map<std::string, std::string>& env) {
    const auto it = env.find("LIBGL_ALWAYS_SOFTWARE");
    if (it == env.end()) return false;
    std::string value = it->second;
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::array<std::string_view, 5> yes = {"1", "y", "yes", "t", "true"};
    return std::find(yes.begin(), yes.end(), value) != yes.end();
}

}  // namespace

std::map<std::string, std::string> engineSwitches(const std::map<std::string, std::string>& env,
                                                  bool hasRenderNode) {
    std::map<std::string, std::string> out;
    if (hasRenderNode && !forcesSoftwareGL(env)) return out;
    // Presence alone decides: a key the user set to "0" or to nothing is skipped too.
    for (std::string_view key : {cpuPaintingKey, noCompositingKey})
        if (!env.count(std::string(key))) out.emplace(key, "1");
    return out;
}

}  // namespace nimbal::PaintingChoice

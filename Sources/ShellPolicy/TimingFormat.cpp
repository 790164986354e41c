/*
 * Formats trace lines and screens the name and time a page reports, returning nothing instead of
 * throwing when the JSON has the wrong type or value.
 */
#include "ShellPolicy/TimingFormat.h"

#include <cmath>

#include "ShellPolicy/Text.h"

namespace nimbal::TimingFormat {

bool enabled(const std::map<std::string, std::string>& env) {
    const auto it = env.find(std::string(environmentKey));
    return it != env.end() && it->second == "1";
}

std::string line(const std::string& name, double sinceStart, std::optional<double> pageMs) {
    // `sinceStart` is in seconds but `pageMs` is already in milliseconds: 0.25 and 12.0 give "+250
    // ms (page 12 ms)".
    std::string text = "[timing] " + name + " +" +
                       std::to_string(Text::roundHalfAwayFromZero(sinceStart * 1000)) + " ms";
    if (pageMs) text += " (page " + std::to_string(Text::roundHalfAwayFromZero(*pageMs)) + " ms)";
    return text;
}

std::optional<std::pair<std::string, double>> pageEvent(const nlohmann::json& name,
                                                        const nlohmann::json& ms) {
    // Types are checked first because get_ref and get throw on a mismatch.
    if (!name.is_string() || !ms.is_number()) return std::nullopt;
    const auto& text = name.get_ref<const std::string&>();
    // The empty test has to come before text[0] is read.
    if (text.empty() || text.size() > 40 || text[0] < 'a' || text[0] > 'z') return std::nullopt;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    const double value = ms.get<double>();
    if (!std::isfinite(value) || value < 0 || value >= 86'400'000) return std::nullopt;
    return std::pair{text, value};
}

}  // namespace nimbal::TimingFormat

#pragma once
// The text rules of the start-up timing trace: when it is on, how a line reads, and which
// timing events from the page are accepted.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nimbal::TimingFormat {

inline constexpr std::string_view environmentKey = "NIMBAL_TIMING";

// True exactly when the environment holds NIMBAL_TIMING=1.
bool enabled(const std::map<std::string, std::string>& env);

// "[timing] <name> +<ms> ms", plus " (page <ms> ms)" when the page gave its own time; both
// rounded to whole milliseconds, halves away from zero.
std::string line(const std::string& name, double sinceStart,
                 std::optional<double> pageMs = std::nullopt);

// The page's event when the name is 1 to 40 of "a"-"z", "0"-"9", "-" starting with a letter,
// and ms is a finite number from 0 up to (not including) 24 hours.
std::optional<std::pair<std::string, double>> pageEvent(const nlohmann::json& name,
                                                        const nlohmann::json& ms);

}  // namespace nimbal::TimingFormat

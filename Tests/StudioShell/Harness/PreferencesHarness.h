#pragma once
// A preference change as the page makes it, awaited: the main loop turns until it answers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "StudioShell/Preferences/Preferences.h"
#include "Support/TestSupport.h"

namespace nimbal::test {

inline std::optional<std::string> setAndWait(Preferences& prefs, const std::string& name,
                                             const std::optional<nlohmann::json>& value) {
    using namespace std::chrono_literals;
    auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
    prefs.set(name, value, [answer](std::optional<std::string> a) { *answer = std::move(a); });
    if (!runMainLoopUntil([&] { return answer->has_value(); }, 40s)) {
        ADD_FAILURE() << "no answer to " << name;
        return "no answer";
    }
    return **answer;
}

}  // namespace nimbal::test

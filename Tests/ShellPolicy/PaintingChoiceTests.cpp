/*
 * Runs PaintingChoice through a table of environments, with and without a render node, and checks
 * the value it returns for CPU painting. A user's own setting comes first; after that, forced
 * software GL or the lack of a render node gives "1", and otherwise the result is empty.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/PaintingChoice.h"

using namespace nimbal;

TEST(PaintingChoice, CpuPaintingOnlyWithoutAGpuAndNeverOverTheUsersOwnChoice) {
    using Env = std::map<std::string, std::string>;
    // An empty optional means there is nothing to set, which is not the same as an empty string.
    const std::optional<std::string> leave;
    const std::optional<std::string> cpu = "1";
    struct Case {
        Env env;
        bool hasRenderNode;
        std::optional<std::string> expected;
    } cases[] = {
        {{}, true, leave},
        {{}, false, cpu},
        {{{"PATH", "/bin"}}, false, cpu},
        // The user's own value stands, either way and even empty.
        {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, false, leave},
        {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, true, leave},
        {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", ""}}, false, leave},
        // Software GL forced by the user, with a GPU present.
        {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, cpu},
        {{{"LIBGL_ALWAYS_SOFTWARE", "TRUE"}}, true, cpu},
        {{{"LIBGL_ALWAYS_SOFTWARE", "yes"}}, true, cpu},
        {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, true, leave},
        {{{"LIBGL_ALWAYS_SOFTWARE", "false"}}, true, leave},
        {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, true, leave},
        {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false, cpu},
        {{{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, true, leave},
    };
    for (const auto& c : cases) {
        // Lists the environment as name=value pairs, since the cases have no names of their own.
        std::string label;
        for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
        EXPECT_EQ(PaintingChoice::cpuPaintingValue(c.env, c.hasRenderNode), c.expected)
            << label << "render node: " << c.hasRenderNode;
    }
}

#include <gtest/gtest.h>

#include "ShellPolicy/PaintingChoice.h"

using namespace nimbal;

TEST(PaintingChoice, CpuPaintingWithoutCompositingOnlyWithoutAGpuAndNeverOverTheUsersOwnChoice) {
    using Env = std::map<std::string, std::string>;
    const Env leave;
    const Env both = {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
                      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    const Env cpuOnly = {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}};
    const Env compositingOnly = {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    struct Case {
        Env env;
        bool hasRenderNode;
        Env expected;
    } cases[] = {
        {{}, true, leave},
        {{}, false, both},
        {{{"PATH", "/bin"}}, false, both},
        // The user's own value stands, either way and even empty; the other switch is still set.
        {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, false, compositingOnly},
        {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", ""}}, false, compositingOnly},
        {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, false, cpuOnly},
        {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, true, leave},
        {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}},
         false,
         leave},
        // Software GL forced by the user, with a GPU present.
        {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, both},
        {{{"LIBGL_ALWAYS_SOFTWARE", "TRUE"}}, true, both},
        {{{"LIBGL_ALWAYS_SOFTWARE", "yes"}}, true, both},
        {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, true, leave},
        {{{"LIBGL_ALWAYS_SOFTWARE", "false"}}, true, leave},
        {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, true, leave},
        {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false, both},
        {{{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}},
         true,
         compositingOnly},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
        EXPECT_EQ(PaintingChoice::engineSwitches(c.env, c.hasRenderNode), c.expected)
            << label << "render node: " << c.hasRenderNode;
    }
}

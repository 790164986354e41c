/*
 * Checks how EnginePainting::hasRenderNode judges a folder by the names in it, using temporary
 * folders so that the machine's own devices play no part.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "StudioShell/Window/EnginePainting.h"
#include "Support/TestSupport.h"

using namespace nimbal;

// A folder of device names stands in for the machine's DRM devices.
TEST(EnginePainting, ARenderNodeIsAGpuAndACardAloneOrNoFolderIsNot) {
    struct Case {
        std::vector<std::string> devices;
        bool expected;
    } cases[] = {
        {{}, false},
        {{"card0"}, false},
        {{"by-path", "card0", "renderD128"}, true},
        {{"renderD129"}, true},
    };
    for (const auto& c : cases) {
        test::TempDir dri;
        // Opening the stream is enough to create the file; these are ordinary empty files, not
        // device nodes.
        for (const auto& name : c.devices) std::ofstream(dri.path() / name) << "";
        std::string label;
        for (const auto& name : c.devices) label += name + " ";
        EXPECT_EQ(EnginePainting::hasRenderNode(dri.path()), c.expected) << label;
    }
    test::TempDir empty;
    EXPECT_FALSE(EnginePainting::hasRenderNode(empty.path() / "missing"));
}

/*
 * Swaps a staged bundle into the installed one's place in a temporary directory, using version
 * files to tell the two apart. The old bundle must stay in a hidden sibling folder until the
 * leftovers are removed, and a failed swap must leave the installed one in place.
 */
#include <gtest/gtest.h>

#include "Support/TestSupport.h"
#include "Updater/BundleSwap.h"

namespace nimbal::Updater {
namespace {

namespace fs = std::filesystem;

TEST(BundleSwap, TheStagedBundleTakesThePlaceAndTheOldOneIsKeptAside) {
    test::TempDir dir;
    const fs::path bundle = dir.path() / "nimbal";
    test::writeFile(bundle / "version", "old");
    const fs::path staged = stagingFolderFor(bundle) / "nimbal-2.0";
    test::writeFile(staged / "version", "new");

    EXPECT_EQ(stagingFolderFor(bundle), dir.path() / ".nimbal.update");
    // The trailing slash makes the last path component empty; the answer must still be a sibling
    // of the bundle.
    EXPECT_EQ(previousFolderFor(bundle / ""), dir.path() / ".nimbal.previous");
    ASSERT_EQ(swapInStagedBundle(bundle, staged), std::nullopt);
    EXPECT_EQ(test::readFile(bundle / "version"), "new");
    EXPECT_EQ(test::readFile(previousFolderFor(bundle) / "version"), "old");

    removeLeftovers(bundle);
    EXPECT_FALSE(fs::exists(previousFolderFor(bundle)));
    EXPECT_FALSE(fs::exists(stagingFolderFor(bundle)));
    EXPECT_EQ(test::readFile(bundle / "version"), "new");
}

TEST(BundleSwap, AMissingStagedBundleLeavesTheInstalledOneAsItWas) {
    test::TempDir dir;
    const fs::path bundle = dir.path() / "nimbal";
    test::writeFile(bundle / "version", "old");
    // Here nullopt means success, so any message counts as a refusal.
    EXPECT_NE(swapInStagedBundle(bundle, dir.path() / "nowhere"), std::nullopt);
    EXPECT_EQ(test::readFile(bundle / "version"), "old");
}

}  // namespace
}  // namespace nimbal::Updater

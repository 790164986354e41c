/*
 * Checks which domain standardDefaults() picks: the bundle's identifier if Info.json has one,
 * otherwise a built-in name. The main bundle is overridden just around the call, and a temporary
 * home keeps the stores away from the user's own.
 */
#include <gtest/gtest.h>

#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/StandardDefaults.h"
#include "Support/TestSupport.h"

namespace nimbal {
namespace {

using test::TempHome;
using test::writeFile;

TEST(StandardDefaults, StandardUsesTheBundleIdentifier) {
    TempHome home;
    test::TempDir bundle;
    writeFile(bundle.path() / "Info.json", R"({"CFBundleIdentifier": "app.nimbal.Standard"})");
    Bundle::overrideMain(bundle.path());
    auto store = standardDefaults();
    Bundle::overrideMain(std::nullopt);
    EXPECT_EQ(store->domain(), "app.nimbal.Standard");
    // The override is already gone, so getting the same pointer shows that the store is kept and
    // not looked up again.
    EXPECT_EQ(standardDefaults(), store);
}

TEST(StandardDefaults, StandardWithoutIdentifierUsesTheBuiltInDomain) {
    TempHome home;
    test::TempDir bundle;  // no Info.json
    Bundle::overrideMain(bundle.path());
    auto store = standardDefaults();
    Bundle::overrideMain(std::nullopt);
    EXPECT_EQ(store->domain(), "app.nimbal.Studio");
}

}  // namespace
}  // namespace nimbal

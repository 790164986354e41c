/*
 * Pins down the exact texts a user sees when the backend cannot start, and what makes two such
 * errors equal. The texts are compared whole, so a change of wording has to be made here as well.
 * description() takes the product name as an argument or, without one, finds it in product.json
 * under the app root.
 */
#include <gtest/gtest.h>

#include "StudioShell/Backend/BackendError.h"
#include "Support/TestSupport.h"

namespace nimbal {
namespace {

TEST(BackendError, TextsNameTheProductAndCarryTheTail) {
    // An exit or a timeout puts its tail after a blank line, and the two newlines stay even when
    // the tail is empty.
    const struct {
        BackendError error;
        std::string text;
    } cases[] = {
        {BackendError::exited(-3, "line one\nline two"),
         "The backend exited with status -3 before it was ready.\n\nline one\nline two"},
        {BackendError::exited(1, ""), "The backend exited with status 1 before it was ready.\n\n"},
        {BackendError::timeout("stuck"), "The backend did not become ready in time.\n\nstuck"},
        {BackendError::timeout(""), "The backend did not become ready in time.\n\n"},
        {BackendError::noNode(),
         "Acme Studio needs Node.js to run its backend. The app bundle has none (built with "
         "NIMBAL_BUNDLE=0?), so install it with your package manager (for example `sudo apt "
         "install nodejs`) or set NIMBAL_NODE to a node binary."},
        {BackendError::noAppRoot(),
         "The app bundle is missing its backend files (Resources/app/host.js). Rebuild the "
         "bundle."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.description("Acme Studio"), c.text);
}

TEST(BackendError, DescriptionUsesTheProductName) {
    test::TempDir root;
    // The folder named by NIMBAL_ROOT counts as the app root only if it holds host.js. Without
    // this file product.json would not be read from here.
    test::writeFile(root.path() / "host.js", "");
    test::writeFile(root.path() / "product.json", R"({"name": "Branded Studio"})");
    test::ScopedEnv env("NIMBAL_ROOT", root.path().string());
    EXPECT_EQ(BackendError::noNode().description(),
              "Branded Studio needs Node.js to run its backend. The app bundle has none (built "
              "with NIMBAL_BUNDLE=0?), so install it with your package manager (for example "
              "`sudo apt install nodejs`) or set NIMBAL_NODE to a node binary.");
}

TEST(BackendError, EqualityComparesKindStatusAndTail) {
    EXPECT_EQ(BackendError::exited(2, "t"), BackendError::exited(2, "t"));
    EXPECT_NE(BackendError::exited(2, "t"), BackendError::exited(3, "t"));
    EXPECT_NE(BackendError::exited(2, "t"), BackendError::exited(2, "u"));
    // Both tails are empty, so equal tails must not make errors of different kinds equal.
    EXPECT_NE(BackendError::timeout(""), BackendError::exited(0, ""));
    EXPECT_NE(BackendError::noNode(), BackendError::noAppRoot());
}

}  // namespace
}  // namespace nimbal

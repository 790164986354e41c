#include <gtest/gtest.h>

#include "ShellPolicy/PlatformTexts.h"

using namespace nimbal;

TEST(PlatformTexts, KeepsBothWordings) {
    struct Case {
        std::string mac, linux;
    } cases[] = {
        {PlatformTexts::noNode("Nimbal", Desktop::mac), PlatformTexts::noNode("Nimbal")},
        {PlatformTexts::noAppRoot(Desktop::mac), PlatformTexts::noAppRoot()},
        {PlatformTexts::rulesFailed("x", Desktop::mac), PlatformTexts::rulesFailed("x")},
        {PlatformTexts::hotkeyReserved("N", Desktop::mac), PlatformTexts::hotkeyReserved("N")},
        {PlatformTexts::hotkeyRefused("⌘K", "-1", Desktop::mac),
         PlatformTexts::hotkeyRefused("⌘K", "-1")},
        {PlatformTexts::loginNeedsApproval("N", Desktop::mac),
         PlatformTexts::loginNeedsApproval("N")},
        {PlatformTexts::loginFailed("d", Desktop::mac), PlatformTexts::loginFailed("d")},
        {PlatformTexts::draftersUnsupported(Desktop::mac), PlatformTexts::draftersUnsupported()},
    };
    for (const auto& c : cases) {
        EXPECT_NE(c.mac, c.linux);
        EXPECT_EQ(c.linux.find("macOS"), std::string::npos) << c.linux;
        EXPECT_EQ(c.linux.find("Mac"), std::string::npos) << c.linux;
        EXPECT_EQ(c.linux.find("brew"), std::string::npos) << c.linux;
    }
}

TEST(PlatformTexts, ExactLinuxWording) {
    EXPECT_EQ(PlatformTexts::noAppRoot(),
              "The app bundle is missing its backend files (Resources/app/host.js). Rebuild the "
              "bundle.");
    EXPECT_EQ(PlatformTexts::rulesFailed("boom"),
              "The rule that keeps the page on this computer could not be installed: boom.");
    EXPECT_EQ(PlatformTexts::hotkeyReserved("Nimbal"),
              "The desktop or Nimbal already uses that shortcut. Try another.");
    EXPECT_EQ(PlatformTexts::noNode("Nimbal", Desktop::mac),
              "Nimbal needs Node.js to run its backend. The app bundle has none (built with "
              "NIMBAL_BUNDLE=0?), so install it with `brew install node` or set NIMBAL_NODE to a "
              "node binary.");
    EXPECT_EQ(PlatformTexts::draftersUnsupported(Desktop::mac),
              "This quold cannot get them: brew upgrade quold");
    EXPECT_EQ(PlatformTexts::draftersUnsupported(),
              "This quold cannot get them: update the app with your package manager or Check for "
              "Updates\u2026");
    EXPECT_EQ(PlatformTexts::platformName(), "linux");
}

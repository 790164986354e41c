/*
 * Pins the full wording of the messages that differ between the Linux and the macOS desktop. One
 * helper fills in the messages for a given wording, so both desktops go through the same calls
 * with the same sample values. Later tests leave the wording out and check that the Linux text
 * comes back, with no mention of the other desktop.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/PlatformTexts.h"

using namespace nimbal;

namespace {

// One string for each message. The expected tables and the helper fill it by position, and since
// the members share one type, a changed order compiles but puts texts under the wrong names.
struct Texts {
    std::string noNode, noAppRoot, rulesFailed, hotkeyReserved, hotkeyRefused, loginNeedsApproval,
        loginFailed;
};

// The sample values show where the inserted parts land: "boom" comes before a full stop in the
// rules message, and the key and code become "⌘K (-1)" in the refusal.
Texts texts(const PlatformTexts::Wording& w) {
    using namespace PlatformTexts;
    return {noNode("Nimbal", w),          noAppRoot(w),
            rulesFailed("boom", w),       hotkeyReserved("Nimbal", w),
            hotkeyRefused("⌘K", "-1", w), loginNeedsApproval("Nimbal", w),
            loginFailed("no folder", w)};
}

}  // namespace

TEST(PlatformTexts, EachDesktopsExactWording) {
    const struct {
        const char* desktop;
        Texts got, expected;
    } cases[] = {
        {"linux",
         texts(PlatformTexts::linuxWording),
         {"Nimbal needs Node.js to run its backend. The app bundle has none (built with "
          "NIMBAL_BUNDLE=0?), so install it with your package manager (for example `sudo apt "
          "install nodejs`) or set NIMBAL_NODE to a node binary.",
          "The app bundle is missing its backend files (Resources/app/host.js). Rebuild the "
          "bundle.",
          "The rule that keeps the page on this computer could not be installed: boom.",
          "The desktop or Nimbal already uses that shortcut. Try another.",
          "The desktop refused ⌘K (-1).", "Allow Nimbal in your desktop's startup applications.",
          "The desktop did not change the login item: no folder"}},
        {"mac",
         texts(PlatformTexts::macWording),
         {"Nimbal needs Node.js to run its backend. The app bundle has none (built with "
          "NIMBAL_BUNDLE=0?), so install it with `brew install node` or set NIMBAL_NODE to a "
          "node binary.",
          "The app bundle is missing its backend files (Contents/Resources/app/host.js). "
          "Rebuild with macos/build.",
          "The rule that keeps the page on this Mac could not be installed: boom.",
          "macOS or Nimbal already uses that shortcut. Try another.", "macOS refused ⌘K (-1).",
          "Allow Nimbal in System Settings > General > Login Items.",
          "macOS did not change the login item: no folder"}},
    };
    // Compared member by member, so that a failure points to one message; the desktop's name tells
    // which table row it came from.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.noNode, c.expected.noNode) << c.desktop;
        EXPECT_EQ(c.got.noAppRoot, c.expected.noAppRoot) << c.desktop;
        EXPECT_EQ(c.got.rulesFailed, c.expected.rulesFailed) << c.desktop;
        EXPECT_EQ(c.got.hotkeyReserved, c.expected.hotkeyReserved) << c.desktop;
        EXPECT_EQ(c.got.hotkeyRefused, c.expected.hotkeyRefused) << c.desktop;
        EXPECT_EQ(c.got.loginNeedsApproval, c.expected.loginNeedsApproval) << c.desktop;
        EXPECT_EQ(c.got.loginFailed, c.expected.loginFailed) << c.desktop;
    }
}

// What the shell shows is the Linux wording, and nothing in it names the other desktop.
TEST(PlatformTexts, TheShellSpeaksLinux) {
    const Texts shown = {
        PlatformTexts::noNode("Nimbal"),          PlatformTexts::noAppRoot(),
        PlatformTexts::rulesFailed("boom"),       PlatformTexts::hotkeyReserved("Nimbal"),
        PlatformTexts::hotkeyRefused("⌘K", "-1"), PlatformTexts::loginNeedsApproval("Nimbal"),
        PlatformTexts::loginFailed("no folder")};
    const Texts linuxTexts = texts(PlatformTexts::linuxWording);
    // The first entry spells out std::pair because the element type is deduced from it; the braced
    // entries after it could not give one themselves.
    for (const auto& [got, expected] : {std::pair{shown.noNode, linuxTexts.noNode},
                                        {shown.noAppRoot, linuxTexts.noAppRoot},
                                        {shown.rulesFailed, linuxTexts.rulesFailed},
                                        {shown.hotkeyReserved, linuxTexts.hotkeyReserved},
                                        {shown.hotkeyRefused, linuxTexts.hotkeyRefused},
                                        {shown.loginNeedsApproval, linuxTexts.loginNeedsApproval},
                                        {shown.loginFailed, linuxTexts.loginFailed}}) {
        EXPECT_EQ(got, expected);
        // The search is case-sensitive: "Mac" finds "this Mac" but not "macOS", which starts with
        // a small m, so both are looked for.
        EXPECT_EQ(got.find("Mac"), std::string::npos) << got;
        EXPECT_EQ(got.find("macOS"), std::string::npos) << got;
    }
    EXPECT_EQ(PlatformTexts::platformName(), "linux");
}

// The drafters' advice names what a user of this build can do; the other wording stays as data.
TEST(PlatformTexts, DraftersAdviceInBothWordings) {
    EXPECT_EQ(PlatformTexts::draftersUnsupported(PlatformTexts::macWording),
              "This quold cannot get them: brew upgrade quold");
    EXPECT_EQ(PlatformTexts::draftersUnsupported(),
              "This quold cannot get them: update the app with your package manager or Check for "
              "Updates\u2026");
    // Holds even if the sentence above is reworded: the default advice must not name the brew
    // command.
    EXPECT_EQ(PlatformTexts::draftersUnsupported().find("brew"), std::string::npos);
}

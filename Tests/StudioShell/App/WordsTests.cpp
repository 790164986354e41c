// Every text table the shell shows is in the words of this desktop: no shortcut glyphs and no
// name of the other desktop's tools, places or window commands.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ShellPolicy/AppPrefs.h"
#include "ShellPolicy/MenuTable.h"
#include "ShellPolicy/PlatformTexts.h"
#include "ShellPolicy/StatusMenu.h"
#include "StudioShell/Backend/BackendError.h"
#include "StudioShell/Preferences/HotkeyStatus.h"
#include "StudioShell/Preferences/Preferences.h"

namespace nimbal {
namespace {

// The first foreign word or glyph in `text`, or empty when there is none.
std::string foreignWord(const std::string& text) {
    // A case-sensitive substring search in list order, so the result is the first list entry found
    // and not the leftmost in the text: "⌘⌥" would give "⌥".
    for (const char* word : {"⌃", "⌥", "⇧", "⌘", "macOS", "Finder", "System Settings", "Homebrew",
                             "brew ", "menu bar", "Zoom"})
        if (text.find(word) != std::string::npos) return word;
    // The word boundaries keep longer words out: "this Mac." matches, "Macro" does not. Being
    // static, the pattern is compiled once for all calls.
    static const std::regex mac(R"(\bMac\b)");
    if (std::regex_search(text, mac)) return "Mac";
    return {};
}

void expectLinuxWords(const std::vector<std::string>& texts) {
    // EXPECT lets the loop go on after a hit, so one run reports each offending text along with
    // the word found in it.
    for (const auto& t : texts) EXPECT_EQ(foreignWord(t), "") << t;
}

// Fills every platform text with neutral arguments. None of them holds a word that foreignWord()
// looks for, so a hit can only come from the wording `w` itself.
std::vector<std::string> platformTexts(const PlatformTexts::Wording& w) {
    using namespace PlatformTexts;
    return {noNode("Nimbal", w),
            noAppRoot(w),
            rulesFailed("a reason", w),
            hotkeyReserved("Nimbal", w),
            hotkeyRefused("Ctrl+Alt+K", "-3", w),
            loginNeedsApproval("Nimbal", w),
            loginFailed("a reason", w),
            draftersUnsupported(w)};
}

// Walks the rows depth first and appends to `out` without clearing it, so a caller can gather
// several views into one list.
void collect(const std::vector<StatusMenu::Row>& rows, std::vector<std::string>& out) {
    for (const auto& r : rows) {
        out.push_back(r.title);
        if (r.description) out.push_back(*r.description);
        if (r.children) collect(*r.children, out);
    }
}

TEST(Words, TheCheckFindsTheOtherDesktopsWords) {
    // The kept original wording is what the check is for: it must be caught.
    std::size_t caught = 0;
    for (const auto& t : platformTexts(PlatformTexts::macWording))
        caught += !foreignWord(t).empty();
    // Six of the eight texts are enough, since a text may read the same on both desktops. Without
    // this lower bound, a check that finds nothing would let the other tests pass.
    EXPECT_GE(caught, 6u);
    EXPECT_EQ(foreignWord("Use ⌥⌘K"), "⌥");
    EXPECT_EQ(foreignWord("Reveal it on this Mac."), "Mac");
    EXPECT_EQ(foreignWord("Keep it on this machine."), "");
}

TEST(Words, MenusAndTheirShortcuts) {
    std::vector<std::string> texts;
    for (const auto& menu : MenuTable::menus("Nimbal")) {
        texts.push_back(menu.title);
        for (const auto& item : menu.items()) {
            texts.push_back(item.title());
            // The shortcut is checked as the text display() makes of the key and its modifiers,
            // which is where a glyph could appear.
            texts.push_back(MenuTable::display(item.key(), item.mods()));
        }
    }
    texts.push_back(MenuTable::maximizeTitle(true));
    expectLinuxWords(texts);
}

TEST(Words, TheStatusMenuInEveryState) {
    std::vector<std::string> texts;
    using Phase = EngineSnapshot::Phase;
    // Stands in for the text lookup: it returns the name as given and ignores the second argument.
    auto plain = [](const std::string& name, const std::optional<std::string>&) { return name; };
    for (auto phase : {Phase::idle, Phase::loading, Phase::ready, Phase::error}) {
        // Four phases times two values give eight views. `offered` also sets the second field of
        // Models below, so the two vary together and not independently.
        for (bool offered : {false, true}) {
            StatusMenu::Inputs in;
            in.appName = "Nimbal";
            EngineSnapshot e{phase};
            // Every phase but idle carries a model, so rows that depend on one are built too.
            if (phase != Phase::idle) e.model = EngineSnapshot::Model{"m", "m"};
            in.engine = e;
            in.server = ServerText::Status{true, 8080};
            in.backendReady = true;
            in.canCheckForUpdates = true;
            if (offered) in.offer = UpdateOffer{"2.0", UpdateOffer::Stage::readyToRestart, true};
            in.models = StatusMenu::Inputs::Models{{}, offered};
            const auto view = StatusMenu::view(in, plain);
            texts.push_back(view.buttonText);
            collect(view.rows, texts);
        }
    }
    expectLinuxWords(texts);
}

TEST(Words, MessagesAndRefusals) {
    std::vector<std::string> texts = platformTexts(PlatformTexts::linuxWording);
    for (auto problem :
         {Hotkey::Problem::unusableKey, Hotkey::Problem::needsModifiers, Hotkey::Problem::reserved})
        texts.push_back(Hotkey::message(problem, "Nimbal"));
    for (std::int32_t status : {HotkeyStatus::inUse, HotkeyStatus::unavailable, HotkeyStatus::noKey,
                                HotkeyStatus::portalRefused, HotkeyStatus::portalNoAnswer})
        texts.push_back(Preferences::refusal(Hotkey{40, 2304, "⌥⌘K"}.shownLabel(), status));
    for (const auto& error : {BackendError::exited(1, "tail"), BackendError::timeout("tail"),
                              BackendError::noNode(), BackendError::noAppRoot()})
        texts.push_back(error.description("Nimbal"));
    // Every hotkey the page can record is shown without glyphs.
    for (const auto& [code, info] : Hotkey::keys()) {
        // All four modifiers are set, so each key's label has to spell out every one of them. The
        // ASSERT below must come before value(), which needs a hotkey that was made.
        const auto made = Hotkey::make(code, true, true, true, true);
        ASSERT_TRUE(made.hasValue()) << code;
        texts.push_back(made.value().shownLabel());
    }
    expectLinuxWords(texts);
}

}  // namespace
}  // namespace nimbal

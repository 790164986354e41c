/*
 * Covers the stored preferences, the global shortcut and the first-launch decision. Preferences
 * are read through a lookup callback and written as a map of keys to optional values; an in-memory
 * map plays the settings store, so a write can be applied and read back. A shortcut is made from a
 * key name and four modifier flags, then kept as a key code, a sum of modifier bits and a glyph
 * label. The bits in the expected sums are 256 for command, 512 for shift, 2048 for option and
 * 4096 for control. Text shown to the user is worked out from the numbers, not from the stored
 * label.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/AppPrefs.h"

using namespace nimbal;
using json = nlohmann::json;

namespace {

using Store = std::map<std::string, json>;

// A key that is not in the store must come back as an empty optional, which is how the reader
// tells "nothing stored" from a stored value of the wrong type.
AppPrefs readFrom(const Store& store) {
    return AppPrefs::read([&](const std::string& key) -> std::optional<json> {
        auto it = store.find(key);
        if (it == store.end()) return std::nullopt;
        return it->second;
    });
}

// Makes a JSON binary value, a type distinct from a JSON string. The hotkey is accepted in this
// form alone, so the same text stored as a string is rejected.
json bytes(const std::string& text) {
    return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The modifiers are 2048 for option plus 256 for command, which makes 2304.
const std::string kGoodHotkey = R"({"keyCode":40,"modifiers":2304,"label":"⌥⌘K"})";

}  // namespace

// A boolean under the new key settles the matter. Otherwise a false under either legacy key turns
// the setting off, and with no false anywhere it stays on. Values of other types count as absent:
// the number 0 is not false, and the string "false" under the new key lets the legacy keys decide.
TEST(AppPrefs, ReadsKeepRunningWithLegacyKeys) {
    struct Case {
        const char* name;
        Store store;
        bool keep;
    } cases[] = {
        {"nothing stored", {}, true},
        {"new key true", {{"KeepRunningInMenuBar", true}}, true},
        {"new key false", {{"KeepRunningInMenuBar", false}}, false},
        {"new key false ignores legacy",
         {{"KeepRunningInMenuBar", false},
          {"ShowInMenuBar", true},
          {"KeepRunningWhenClosed", true}},
         false},
        {"new key true ignores legacy",
         {{"KeepRunningInMenuBar", true}, {"ShowInMenuBar", false}},
         true},
        {"legacy false and true",
         {{"ShowInMenuBar", false}, {"KeepRunningWhenClosed", true}},
         false},
        {"legacy true and false",
         {{"ShowInMenuBar", true}, {"KeepRunningWhenClosed", false}},
         false},
        {"legacy both true", {{"ShowInMenuBar", true}, {"KeepRunningWhenClosed", true}}, true},
        {"legacy string skipped", {{"ShowInMenuBar", "no"}, {"KeepRunningWhenClosed", true}}, true},
        {"legacy number skipped", {{"ShowInMenuBar", 0}}, true},
        {"new key not boolean falls to legacy",
         {{"KeepRunningInMenuBar", "false"}, {"KeepRunningWhenClosed", false}},
         false},
        {"new key number falls to default", {{"KeepRunningInMenuBar", 0}}, true},
    };
    for (const auto& c : cases) {
        const auto prefs = readFrom(c.store);
        EXPECT_EQ(prefs.keepRunningInTray, c.keep) << c.name;
        EXPECT_EQ(prefs.hotkey, std::nullopt) << c.name;
    }
}

// All three members must be present with the right types, while extra members are ignored. A code
// may be written 40.0 because it is whole, but 40.5, -1 and 4294967296, which is one past the
// largest 32-bit value, are refused. Bad input gives no hotkey rather than an exception.
TEST(AppPrefs, ReadsHotkeyOnlyFromDecodableBytes) {
    const Hotkey good{40, 2304, "⌥⌘K"};
    struct Case {
        const char* name;
        json stored;
        std::optional<Hotkey> hotkey;
    } cases[] = {
        {"bytes", bytes(kGoodHotkey), good},
        {"bytes with extra member", bytes(R"({"keyCode":40,"modifiers":2304,"label":"⌥⌘K","x":1})"),
         good},
        {"whole float code", bytes(R"({"keyCode":40.0,"modifiers":2304,"label":"⌥⌘K"})"), good},
        {"without label", bytes(R"({"keyCode":40,"modifiers":2304})"), std::nullopt},
        {"without keyCode", bytes(R"({"modifiers":2304,"label":"⌥⌘K"})"), std::nullopt},
        {"label not a string", bytes(R"({"keyCode":40,"modifiers":2304,"label":7})"), std::nullopt},
        {"code as string", bytes(R"({"keyCode":"40","modifiers":2304,"label":"⌥⌘K"})"),
         std::nullopt},
        {"negative code", bytes(R"({"keyCode":-1,"modifiers":2304,"label":"⌥⌘K"})"), std::nullopt},
        {"fractional code", bytes(R"({"keyCode":40.5,"modifiers":2304,"label":"⌥⌘K"})"),
         std::nullopt},
        {"code past 32 bits", bytes(R"({"keyCode":4294967296,"modifiers":0,"label":"K"})"),
         std::nullopt},
        {"boolean modifiers", bytes(R"({"keyCode":40,"modifiers":true,"label":"⌥⌘K"})"),
         std::nullopt},
        {"array", bytes(R"([40,2304,"⌥⌘K"])"), std::nullopt},
        {"not JSON", bytes("{keyCode:40"), std::nullopt},
        {"empty bytes", bytes(""), std::nullopt},
        {"invalid UTF-8", bytes("{\"keyCode\":40,\"modifiers\":2304,\"label\":\"\xff\"}"),
         std::nullopt},
        {"JSON text as a string", json(kGoodHotkey), std::nullopt},
        {"plain object", json::parse(kGoodHotkey), std::nullopt},
        {"number", json(40), std::nullopt},
    };
    for (const auto& c : cases) {
        // The second key is set to false, the opposite of the default, to show that an undecodable
        // hotkey does not reset the other preference.
        const auto prefs = readFrom({{"GlobalHotkey", c.stored}, {"KeepRunningInMenuBar", false}});
        EXPECT_EQ(prefs.hotkey, c.hotkey) << c.name;
        EXPECT_FALSE(prefs.keepRunningInTray) << c.name;
    }
}

// The map names all four keys each time, and a key without a value is one to remove. That is how
// the legacy keys and a cleared hotkey leave the store.
TEST(AppPrefs, ValuesWriteEveryKeyAndDropLegacy) {
    const Hotkey hk{40, 2304, "⌥⌘K"};
    for (const AppPrefs& prefs : {AppPrefs{}, AppPrefs{false, hk}, AppPrefs{true, hk}}) {
        const auto v = prefs.values();
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(v.at("KeepRunningInMenuBar"), json(prefs.keepRunningInTray));
        EXPECT_EQ(v.at("ShowInMenuBar"), std::nullopt);
        EXPECT_EQ(v.at("KeepRunningWhenClosed"), std::nullopt);
        EXPECT_EQ(v.at("GlobalHotkey").has_value(), prefs.hotkey.has_value());

        // What values() writes, read() gives back.
        Store store{{"ShowInMenuBar", false}};
        // Applies the map as a store would: a value overwrites the key, and an empty optional
        // erases it.
        for (const auto& [k, val] : v)
            if (val)
                store[k] = *val;
            else
                store.erase(k);
        EXPECT_EQ(readFrom(store), prefs);
    }

    const auto stored = AppPrefs{true, hk}.values().at("GlobalHotkey");
    ASSERT_TRUE(stored && stored->is_binary());
    const auto& raw = stored->get_binary();
    // Comparing parsed JSON keeps the check independent of member order and spacing in the stored
    // bytes.
    EXPECT_EQ(json::parse(raw.begin(), raw.end()),
              json({{"keyCode", 40}, {"modifiers", 2304}, {"label", "⌥⌘K"}}));
}

// The label "\xff" is not valid UTF-8, and the JSON library throws by default when asked to
// serialize such a string. The error must stay inside values(), and the other preference must
// still be written.
TEST(AppPrefs, HotkeyWithoutJsonFormIsNotWritten) {
    const AppPrefs prefs{true, Hotkey{40, 256, "\xff"}};
    std::optional<std::map<std::string, std::optional<json>>> v;
    ASSERT_NO_THROW(v = prefs.values());
    // at() would throw if the key were absent, so this also checks that the hotkey key is listed,
    // with no value.
    EXPECT_EQ(v->at("GlobalHotkey"), std::nullopt);
    EXPECT_EQ(v->at("KeepRunningInMenuBar"), json(true));
}

// The defaults are to keep running and to have no hotkey. The label takes part in hotkey equality,
// so two shortcuts with the same numbers but different labels differ.
TEST(AppPrefs, EqualityCoversBothFields) {
    EXPECT_EQ(AppPrefs{}, (AppPrefs{true, std::nullopt}));
    EXPECT_NE(AppPrefs{}, (AppPrefs{false, std::nullopt}));
    EXPECT_NE(AppPrefs{}, (AppPrefs{true, Hotkey{40, 2304, "⌥⌘K"}}));
    EXPECT_NE((Hotkey{40, 2304, "⌥⌘K"}), (Hotkey{40, 2304, "⌥⌘L"}));
    EXPECT_NE((Hotkey{40, 2304, "⌥⌘K"}), (Hotkey{41, 2304, "⌥⌘K"}));
    EXPECT_NE((Hotkey{40, 2304, "⌥⌘K"}), (Hotkey{40, 2305, "⌥⌘K"}));
}

// The codes follow no visible order: A is 0 but B is 11, and Digit5 is 23 while Digit6 is 22. They
// are stored in users' settings, so a changed number would give a saved shortcut another key.
TEST(Hotkey, KeyTable) {
    const auto& keys = Hotkey::keys();
    EXPECT_EQ(keys.size(), 66u);
    // Each key: the code the page reports, the number a stored hotkey keeps, its stored label,
    // the name this desktop shows and its X keysym's name.
    struct Case {
        const char* name;
        std::uint32_t code;
        const char* label;
        const char* shown;
        const char* keysym;
    } cases[] = {
        {"KeyA", 0, "A", "A", "a"},
        {"KeyB", 11, "B", "B", "b"},
        {"KeyK", 40, "K", "K", "k"},
        {"KeyM", 46, "M", "M", "m"},
        {"Digit0", 29, "0", "0", "0"},
        {"Digit5", 23, "5", "5", "5"},
        {"Digit6", 22, "6", "6", "6"},
        {"F1", 122, "F1", "F1", "F1"},
        {"F5", 96, "F5", "F5", "F5"},
        {"F12", 111, "F12", "F12", "F12"},
        {"Space", 49, "Space", "Space", "space"},
        {"Backslash", 42, "\\", "\\", "backslash"},
        {"Quote", 39, "'", "'", "apostrophe"},
        {"Backquote", 50, "`", "`", "grave"},
        {"ArrowLeft", 123, "←", "Left", "Left"},
        {"ArrowUp", 126, "↑", "Up", "Up"},
        {"Enter", 36, "↩", "Enter", "Return"},
        {"Backspace", 51, "⌫", "Backspace", "BackSpace"},
    };
    for (const auto& c : cases) {
        // Stops here for a missing key, because at() on the next line would throw instead of
        // naming the case.
        ASSERT_TRUE(keys.count(c.name)) << c.name;
        EXPECT_EQ(keys.at(c.name), (Hotkey::KeyInfo{c.code, c.label, c.shown, c.keysym})) << c.name;
    }
    // The shown name must be free of glyphs for every key, not just the sampled ones; the arrows
    // and similar signs belong in the stored label.
    for (const auto& [name, info] : keys)
        for (const char* glyph : {"←", "→", "↑", "↓", "↩", "⌫"})
            EXPECT_EQ(info.name.find(glyph), std::string::npos) << name;
    // Codes must be unique because the shown text is found from the code alone. If two keys shared
    // one, a saved shortcut could be displayed under the wrong name.
    std::set<std::uint32_t> codes;
    for (const auto& [name, info] : keys) codes.insert(info.keyCode);
    EXPECT_EQ(codes.size(), keys.size()) << "two keys share a code";

    // Reserved shortcuts are kept as glyph labels, with modifiers in the order control, option,
    // shift, command and the key last. An entry spelled in another order would not match the label
    // made for the same keys.
    const auto& reserved = Hotkey::reserved();
    EXPECT_EQ(reserved.size(), 31u);
    for (const char* label : {"⌘Space", "⌃⌥Space", "⇧⌘`", "⌘\\", "⌥⌘\\", "⌥⌘R", "⌘,"})
        EXPECT_TRUE(reserved.count(label)) << label;
}

// The key name is checked first, then the reserved list, then the modifiers. Command with K alone
// has too few modifiers, yet it reports reserved. Letters, digits, arrows and Enter need two
// modifiers, as in shift and command with A, 512 + 256 = 768. Space and function keys accept a
// single one, but not shift: control with F5 gives 4096, while shift with F5 is refused.
TEST(Hotkey, MakeValidatesInOrder) {
    using P = Hotkey::Problem;
    struct Case {
        std::string code;
        bool command, option, control, shift;
        std::optional<Hotkey> hotkey;
        // The default lets rows that expect a hotkey leave the problem out; it is compared only
        // when no hotkey is expected.
        P problem = P::unusableKey;
    } cases[] = {
        // Reserved is judged before the modifier count.
        {"KeyK", true, false, false, false, std::nullopt, P::reserved},
        {"KeyK", true, true, false, false, Hotkey{40, 2304, "⌥⌘K"}},
        {"KeyK", true, true, true, true, Hotkey{40, 6912, "⌃⌥⇧⌘K"}},
        {"KeyA", false, false, false, true, std::nullopt, P::needsModifiers},
        {"KeyA", false, false, false, false, std::nullopt, P::needsModifiers},
        {"KeyA", false, true, false, false, std::nullopt, P::needsModifiers},
        {"KeyA", true, false, false, true, Hotkey{0, 768, "⇧⌘A"}},
        {"KeyR", true, true, false, false, std::nullopt, P::reserved},
        {"Digit3", true, false, false, true, std::nullopt, P::reserved},
        {"Digit7", false, true, true, false, Hotkey{26, 6144, "⌃⌥7"}},
        {"F5", false, false, false, false, std::nullopt, P::needsModifiers},
        {"F5", false, false, false, true, std::nullopt, P::needsModifiers},
        {"F5", false, false, true, false, Hotkey{96, 4096, "⌃F5"}},
        {"F12", true, false, false, false, Hotkey{111, 256, "⌘F12"}},
        {"Space", false, true, false, false, Hotkey{49, 2048, "⌥Space"}},
        {"Space", true, false, false, false, std::nullopt, P::reserved},
        {"Space", false, false, true, false, std::nullopt, P::reserved},
        {"Space", false, false, false, true, std::nullopt, P::needsModifiers},
        {"Backslash", true, false, false, false, std::nullopt, P::reserved},
        {"Backslash", true, true, false, false, std::nullopt, P::reserved},
        {"ArrowUp", false, true, true, false, Hotkey{126, 6144, "⌃⌥↑"}},
        {"Enter", true, false, false, false, std::nullopt, P::needsModifiers},
        // Names outside the table, whatever the modifiers.
        {"Numpad1", true, true, false, false, std::nullopt, P::unusableKey},
        {"keyk", true, true, false, false, std::nullopt, P::unusableKey},
        {"K", true, true, true, true, std::nullopt, P::unusableKey},
        {"", true, true, false, false, std::nullopt, P::unusableKey},
        {"Escape", false, false, false, false, std::nullopt, P::unusableKey},
    };
    for (const auto& c : cases) {
        // The flags go in as command, option, control, shift, which is not the order the label
        // uses. All four are plain bools, so the compiler would not notice a swap.
        const auto made = Hotkey::make(c.code, c.command, c.option, c.control, c.shift);
        // Names the failing row by its key and flags, for example "KeyK 1100" for command and
        // option.
        const std::string what = c.code + " " + std::to_string(c.command) +
                                 std::to_string(c.option) + std::to_string(c.control) +
                                 std::to_string(c.shift);
        if (c.hotkey) {
            ASSERT_TRUE(made.hasValue()) << what;
            EXPECT_EQ(made.value(), *c.hotkey) << what;
        } else {
            ASSERT_FALSE(made.hasValue()) << what;
            EXPECT_EQ(made.error(), c.problem) << what;
        }
    }
}

// What the user reads comes from the codes; the stored glyph label stays as it was written.
TEST(Hotkey, ShownLabelInTheDesktopsWords) {
    // Modifier words come out as Ctrl, Alt, Shift, Super whatever order the label has. The label
    // "⇧⌃↩" goes with 4608, which is 4096 + 512, and reads "Ctrl+Shift+Enter". A code outside the
    // table, such as 200, is still shown, as "Key 200".
    struct Case {
        Hotkey hotkey;
        const char* shown;
    } cases[] = {
        {{40, 2304, "⌥⌘K"}, "Alt+Super+K"},
        {{40, 6912, "⌃⌥⇧⌘K"}, "Ctrl+Alt+Shift+Super+K"},
        {{38, 6144, "⌃⌥J"}, "Ctrl+Alt+J"},
        {{126, 6144, "⌃⌥↑"}, "Ctrl+Alt+Up"},
        {{36, 4608, "⇧⌃↩"}, "Ctrl+Shift+Enter"},
        {{49, 2048, "⌥Space"}, "Alt+Space"},
        {{96, 4096, "⌃F5"}, "Ctrl+F5"},
        // An old or hand-edited label never shows: only the codes count.
        {{40, 2304, "whatever"}, "Alt+Super+K"},
        {{200, 256, "⌘?"}, "Super+Key 200"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.hotkey.shownLabel(), c.shown) << c.hotkey.label;
        // Going through JSON must keep the label exactly as stored, even one like "whatever" that
        // does not fit the codes.
        EXPECT_EQ(Hotkey::fromJson(c.hotkey.toJson())->label, c.hotkey.label);
    }
    // Every key the page can record reads back the same way it was made.
    const auto made = Hotkey::make("Backspace", false, true, true, false);
    ASSERT_TRUE(made.hasValue());
    EXPECT_EQ(made.value().label, "⌃⌥⌫");
    EXPECT_EQ(made.value().shownLabel(), "Ctrl+Alt+Backspace");
}

// Decoding returns an empty optional for a missing member or for a value that is not an object, so
// callers need no exception handling for these.
TEST(Hotkey, JsonRoundTrip) {
    const Hotkey hk{126, 6144, "⌃⌥↑"};
    EXPECT_EQ(hk.toJson(), json({{"keyCode", 126}, {"modifiers", 6144}, {"label", "⌃⌥↑"}}));
    EXPECT_EQ(Hotkey::fromJson(hk.toJson()), hk);
    EXPECT_EQ(Hotkey::fromJson(json({{"keyCode", 126}, {"label", "x"}})), std::nullopt);
    EXPECT_EQ(Hotkey::fromJson(json::array()), std::nullopt);
}

// Pins the exact wording the user reads. Of the three texts, just the reserved one contains the
// application name that is passed in.
TEST(Hotkey, Messages) {
    EXPECT_EQ(Hotkey::message(Hotkey::Problem::unusableKey, "Nimbal"),
              "Press a letter, number, Space or a function key with modifiers.");
    EXPECT_EQ(Hotkey::message(Hotkey::Problem::needsModifiers, "Nimbal"),
              "Use two modifiers, such as Ctrl+Alt, or one with Space.");
    EXPECT_EQ(Hotkey::message(Hotkey::Problem::reserved, "Nimbal"),
              "The desktop or Nimbal already uses that shortcut. Try another.");
}

// A shown version of 1 or higher means nothing to do, whatever the flags say. Below that, a
// pending welcome is shown even to someone who used the application before; without one, earlier
// use only marks it as seen, and a new user gets it shown. A stored -1 is treated like 0.
TEST(FirstLaunch, DecideTable) {
    using D = FirstLaunch::Decision;
    EXPECT_EQ(FirstLaunch::version, 1);
    // These strings are the names the settings are stored under, so a changed spelling would no
    // longer find values saved earlier.
    EXPECT_STREQ(FirstLaunch::Key::shownVersion, "WelcomeShownVersion");
    EXPECT_STREQ(FirstLaunch::Key::pending, "WelcomePending");
    struct Case {
        std::int64_t shown;
        bool pending, usedBefore;
        D decision;
    } cases[] = {
        {1, false, false, D::nothing},  {1, true, true, D::nothing},   {1, true, false, D::nothing},
        {1, false, true, D::nothing},   {2, true, false, D::nothing},  {0, true, true, D::show},
        {0, true, false, D::show},      {0, false, true, D::markSeen}, {0, false, false, D::show},
        {-1, false, true, D::markSeen},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FirstLaunch::decide(c.shown, c.pending, c.usedBefore), c.decision)
            << c.shown << c.pending << c.usedBefore;
}

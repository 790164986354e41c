/*
 * Checks and formats hotkeys, converts the preferences to and from stored JSON values, and decides
 * whether the welcome is shown. Hotkey::make turns a key name and four modifier flags into a key
 * code, a bit mask and a glyph label, or gives the reason for refusal. AppPrefs::read and
 * AppPrefs::values are a pair: the hotkey travels between them as JSON text inside a binary value,
 * and damaged or wrongly typed entries are ignored rather than reported. The key table and the
 * reserved labels are built on first use and shared read-only from then on.
 */
#include "ShellPolicy/AppPrefs.h"

#include <limits>
#include <vector>

#include "ShellPolicy/Json.h"
#include "ShellPolicy/PlatformTexts.h"
#include "ShellPolicy/ShortcutLabel.h"

namespace nimbal {

namespace {

using json = nlohmann::json;

// A whole number that fits 32 bits unsigned; 40 and 40.0 pass, 40.5, -1 and true do not.
std::optional<std::uint32_t> readUInt32(const json& j) {
    const auto v = Json::asInt64(j);
    // The range is checked before the cast, which would otherwise wrap: 4294967296 would become 0,
    // a real key code (A).
    if (!v || *v < 0 || *v > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
        return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// An absent value and one of another type, such as the number 1, both give nothing, so the caller
// treats them alike.
std::optional<bool> readBool(const std::optional<json>& j) {
    if (j && j->is_boolean()) return j->get<bool>();
    return std::nullopt;
}

}  // namespace

const std::map<std::string, Hotkey::KeyInfo>& Hotkey::keys() {
    static const std::map<std::string, KeyInfo> table = [] {
        std::map<std::string, KeyInfo> t;
        const std::pair<char, std::uint32_t> letters[] = {
            {'A', 0},  {'S', 1},  {'D', 2},  {'F', 3},  {'H', 4},  {'G', 5},  {'Z', 6},
            {'X', 7},  {'C', 8},  {'V', 9},  {'B', 11}, {'Q', 12}, {'W', 13}, {'E', 14},
            {'R', 15}, {'Y', 16}, {'T', 17}, {'O', 31}, {'U', 32}, {'I', 34}, {'P', 35},
            {'L', 37}, {'J', 38}, {'K', 40}, {'N', 45}, {'M', 46},
        };
        // KeyInfo is filled by position. For 'A' the entry is "KeyA" with code 0, label "A", name
        // "A" and last field "a". Since 0 is a real code, it can't stand for "no key".
        for (auto [c, code] : letters)
            t.emplace("Key" + std::string(1, c),
                      KeyInfo{code, {c}, {c}, {static_cast<char>(c - 'A' + 'a')}});
        const std::pair<char, std::uint32_t> digits[] = {
            {'1', 18}, {'2', 19}, {'3', 20}, {'4', 21}, {'6', 22},
            {'5', 23}, {'9', 25}, {'7', 26}, {'8', 28}, {'0', 29},
        };
        for (auto [c, code] : digits)
            t.emplace("Digit" + std::string(1, c), KeyInfo{code, {c}, {c}, {c}});
        // Position decides the key: fn[0] = 122 is F1 and fn[11] = 111 is F12. The codes don't
        // ascend, so sorting them would mix up the keys.
        const std::uint32_t fn[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
        for (int i = 0; i < 12; ++i) {
            std::string name = "F" + std::to_string(i + 1);
            t.emplace(name, KeyInfo{fn[i], name, name, name});
        }
        // The second string goes into the stored label, the third into shownLabel: the left arrow
        // is "←" in one and "Left" in the other.
        const std::pair<const char*, KeyInfo> named[] = {
            {"Space", {49, "Space", "Space", "space"}},
            {"Minus", {27, "-", "-", "minus"}},
            {"Equal", {24, "=", "=", "equal"}},
            {"BracketLeft", {33, "[", "[", "bracketleft"}},
            {"BracketRight", {30, "]", "]", "bracketright"}},
            {"Backslash", {42, "\\", "\\", "backslash"}},
            {"Semicolon", {41, ";", ";", "semicolon"}},
            {"Quote", {39, "'", "'", "apostrophe"}},
            {"Comma", {43, ",", ",", "comma"}},
            {"Period", {47, ".", ".", "period"}},
            {"Slash", {44, "/", "/", "slash"}},
            {"Backquote", {50, "`", "`", "grave"}},
            {"ArrowLeft", {123, "←", "Left", "Left"}},
            {"ArrowRight", {124, "→", "Right", "Right"}},
            {"ArrowDown", {125, "↓", "Down", "Down"}},
            {"ArrowUp", {126, "↑", "Up", "Up"}},
            {"Enter", {36, "↩", "Enter", "Return"}},
            {"Backspace", {51, "⌫", "Backspace", "BackSpace"}},
        };
        for (const auto& [name, info] : named) t.emplace(name, info);
        return t;
    }();
    return table;
}

// Compared as whole strings with the label that make builds, so each entry must list its glyphs in
// the order ⌃⌥⇧⌘ and end with the key's label. "⇧⌘4" matches; "⌘⇧4" never would.
const std::set<std::string>& Hotkey::reserved() {
    static const std::set<std::string> labels{
        "⌘Q",  "⌘W",  "⌘H",   "⌘M",  "⌘Space",  "⌃Space", "⌥⌘Space", "⌃⌥Space", "⌘`",  "⇧⌘`", "⇧⌘3",
        "⇧⌘4", "⇧⌘5", "⌃⌘Q",  "⌃⌘F", "⌃⌘Space", "⌘K",     "⌘N",      "⌘P",      "⌘L",  "⌘E",  "⌘D",
        "⌘/",  "⌘\\", "⌥⌘\\", "⌘1",  "⌘2",      "⌘3",     "⌘4",      "⌘,",      "⌥⌘R",
    };
    return labels;
}

Expected<Hotkey, Hotkey::Problem> Hotkey::make(const std::string& code, bool command, bool option,
                                               bool control, bool shift) {
    const auto found = keys().find(code);
    if (found == keys().end()) return unexpected(Problem::unusableKey);

    // This order fixes the order of glyphs in the label, whatever order the flags were given in;
    // reserved() relies on it.
    const std::pair<bool, std::pair<const char*, std::uint32_t>> glyphs[] = {
        {control, {"⌃", Hotkey::control}},
        {option, {"⌥", Hotkey::option}},
        {shift, {"⇧", Hotkey::shift}},
        {command, {"⌘", Hotkey::command}},
    };
    std::string label;
    std::uint32_t mask = 0;
    for (const auto& [on, glyph] : glyphs) {
        if (!on) continue;
        label += glyph.first;
        mask |= glyph.second;
    }
    label += found->second.label;

    // Tested before the modifiers are counted, so ⌘Q is refused as reserved and not for having a
    // single modifier.
    if (reserved().count(label)) return unexpected(Problem::reserved);
    // Shift doesn't count by itself: Shift+F5 is refused here, as is F5 alone.
    if (!command && !option && !control) return unexpected(Problem::needsModifiers);

    const int count = int(command) + int(option) + int(control) + int(shift);
    // Letters are named "KeyF" and the like, so among the table's names the prefix "F" fits only
    // F1 to F12. Option+Space therefore passes with one modifier, while Option+A needs a second.
    const bool standsAlone = code == "Space" || code.starts_with("F");
    if (count >= 2 || standsAlone) return Hotkey{found->second.keyCode, mask, label};
    return unexpected(Problem::needsModifiers);
}

std::string Hotkey::message(Problem problem, const std::string& app) {
    switch (problem) {
        case Problem::unusableKey:
            return "Press a letter, number, Space or a function key with modifiers.";
        case Problem::needsModifiers:
            return "Use two modifiers, such as Ctrl+Alt, or one with Space.";
        case Problem::reserved:
            return PlatformTexts::hotkeyReserved(app);
    }
    return {};
}

std::string Hotkey::shownLabel() const {
    std::string key;
    // Searches the table backwards, from code to name. Codes in the table are distinct, so at most
    // one entry matches; if two shared a code, the later name in map order would win.
    for (const auto& [code, info] : keys())
        if (info.keyCode == keyCode) key = info.name;
    // A code no table names (only a hand-edited store holds one) is shown as its number.
    if (key.empty()) key = "Key " + std::to_string(keyCode);
    // Built from the code and the mask, not from the stored label, with command shown as super and
    // option as alt.
    return ShortcutLabel::text({.ctrl = (modifiers & control) != 0,
                                .alt = (modifiers & option) != 0,
                                .shift = (modifiers & shift) != 0,
                                .super = (modifiers & command) != 0},
                               key);
}

nlohmann::json Hotkey::toJson() const {
    return json{{"keyCode", keyCode}, {"modifiers", modifiers}, {"label", label}};
}

// All three fields must be present and well typed, or there is no hotkey at all. The combination
// isn't put through make again, so it comes back as stored.
std::optional<Hotkey> Hotkey::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto code = j.find("keyCode");
    const auto mods = j.find("modifiers");
    const auto label = j.find("label");
    if (code == j.end() || mods == j.end() || label == j.end()) return std::nullopt;
    const auto codeValue = readUInt32(*code);
    const auto modsValue = readUInt32(*mods);
    if (!codeValue || !modsValue || !label->is_string()) return std::nullopt;
    return Hotkey{*codeValue, *modsValue, label->get<std::string>()};
}

AppPrefs AppPrefs::read(const Lookup& lookup) {
    AppPrefs prefs;
    // A boolean under the current key settles the matter; the legacy keys are consulted only when
    // it is absent or not a boolean.
    if (auto keep = readBool(lookup(Key::keepRunningInTray))) {
        prefs.keepRunningInTray = *keep;
    } else {
        // Earlier releases split the choice in two; either one turned off means off.
        for (const char* legacy : {Key::legacyShowInMenuBar, Key::legacyKeepRunning})
            if (auto v = readBool(lookup(legacy)); v && !*v) prefs.keepRunningInTray = false;
    }

    if (auto stored = lookup(Key::hotkey); stored && stored->is_binary()) {
        const auto& bytes = stored->get_binary();
        // With exceptions turned off, malformed text yields a discarded value, and the hotkey
        // keeps its default.
        json decoded = json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (!decoded.is_discarded()) prefs.hotkey = Hotkey::fromJson(decoded);
    }
    return prefs;
}

std::map<std::string, std::optional<nlohmann::json>> AppPrefs::values() const {
    std::optional<json> encoded;
    if (hotkey) {
        try {
            const std::string text =
                hotkey->toJson().dump(-1, ' ', false, json::error_handler_t::strict);
            // Stored as binary because read accepts no other type for this key.
            encoded = json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
        } catch (const json::exception&) {
            // A label that is not valid UTF-8 has no JSON form: store no hotkey.
        }
    }
    // Every key is listed, even without a value. An empty optional is the form
    // PreferencesStore::set takes as removal, so the legacy keys are always given one.
    return {
        {Key::keepRunningInTray, json(keepRunningInTray)},
        {Key::hotkey, encoded},
        {Key::legacyShowInMenuBar, std::nullopt},
        {Key::legacyKeepRunning, std::nullopt},
    };
}

// The order of the tests matters: a version already shown wins even over a pending welcome, and a
// pending welcome wins over earlier use. Someone who used the application before, with nothing
// pending, is only marked as having seen it.
FirstLaunch::Decision FirstLaunch::decide(std::int64_t shownVersion, bool pending,
                                          bool usedBefore) {
    if (shownVersion >= version) return Decision::nothing;
    if (pending) return Decision::show;  // an interrupted welcome comes back
    if (usedBefore) return Decision::markSeen;
    return Decision::show;
}

}  // namespace nimbal

#pragma once
// The rules behind the user's preferences: the preferences record and its stored form, the
// global hotkey with its usable keys and validation, and the first-launch welcome decision.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "ShellPolicy/Expected.h"

namespace nimbal {

// A system-wide shortcut. Key codes and modifier masks are the numbers a stored hotkey keeps
// (kept as they are, so that hotkeys saved earlier still read); each usable key's row in
// keys() says what it is on this desktop.
struct Hotkey {
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;
    // The stored form: modifier glyphs, then the key's glyph, e.g. "⌥⌘K". Kept as earlier
    // releases wrote it; what the user reads is shownLabel().
    std::string label;

    static constexpr std::uint32_t command = 256;
    static constexpr std::uint32_t shift = 512;
    static constexpr std::uint32_t option = 2048;
    static constexpr std::uint32_t control = 4096;

    enum class Problem { unusableKey, needsModifiers, reserved };

    struct KeyInfo {
        // The number a stored hotkey keeps for the key.
        std::uint32_t keyCode;
        // The key in the stored label ("↩").
        std::string label;
        // The key as this desktop names it ("Enter").
        std::string name;
        // The X keysym's name, as xkb and the shortcuts portal spell it ("k", "F5", "space").
        std::string keysym;
        bool operator==(const KeyInfo&) const = default;
    };

    // The one table of usable keys, by the KeyboardEvent "code" name the page reports.
    static const std::map<std::string, KeyInfo>& keys();
    // Labels the desktop or the application already uses.
    static const std::set<std::string>& reserved();

    static Expected<Hotkey, Problem> make(const std::string& code, bool command, bool option,
                                          bool control, bool shift);
    static std::string message(Problem problem, const std::string& app);

    // The shortcut in the desktop's words, from the key code and modifiers alone, so a label
    // stored by an earlier release never reaches the user: "Ctrl+Alt+K".
    std::string shownLabel() const;

    // {"keyCode", "modifiers", "label"}; decoding needs all three with their types.
    nlohmann::json toJson() const;
    static std::optional<Hotkey> fromJson(const nlohmann::json& j);

    bool operator==(const Hotkey&) const = default;
};

struct AppPrefs {
    bool keepRunningInTray = true;
    std::optional<Hotkey> hotkey;

    // Names the store keeps the preferences under.
    struct Key {
        // The name the choice has always been stored under.
        static constexpr const char* keepRunningInTray = "KeepRunningInMenuBar";
        // Bytes: the JSON text of the hotkey.
        static constexpr const char* hotkey = "GlobalHotkey";
        // Written by earlier releases; read once to carry the choice over, then removed.
        static constexpr const char* legacyShowInMenuBar = "ShowInMenuBar";
        static constexpr const char* legacyKeepRunning = "KeepRunningWhenClosed";
    };

    using Lookup = std::function<std::optional<nlohmann::json>(const std::string&)>;

    // Never fails: every unusable stored value counts as absent. Bytes are JSON binary values.
    static AppPrefs read(const Lookup& lookup);
    // Every write that persists this record; absent means remove the key.
    std::map<std::string, std::optional<nlohmann::json>> values() const;

    bool operator==(const AppPrefs&) const = default;
};

struct FirstLaunch {
    // The version of the welcome sheet.
    static constexpr std::int64_t version = 1;

    struct Key {
        // Integer: the welcome version the user has seen, 0 when never.
        static constexpr const char* shownVersion = "WelcomeShownVersion";
        // Boolean: a welcome was decided on but not yet finished.
        static constexpr const char* pending = "WelcomePending";
    };

    enum class Decision { show, markSeen, nothing };

    static Decision decide(std::int64_t shownVersion, bool pending, bool usedBefore);
};

}  // namespace nimbal

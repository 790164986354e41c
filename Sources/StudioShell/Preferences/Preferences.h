#pragma once
// The user's settings as the page sees and changes them: open at login, keeping the
// application in the menu bar, automatic updates and the global hotkey, kept in the defaults
// store. Every change answers nothing (success) or one sentence for the user, through a
// completion: a hotkey may wait for the desktop's portal, which nothing else waits for.
// Main thread only.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ShellPolicy/AppPrefs.h"
#include "StudioShell/Preferences/GlobalHotkey.h"
#include "StudioShell/Preferences/LoginItem.h"

namespace nimbal {

class DefaultsStore;

class Preferences {
public:
    // Reads the settings; a choice an earlier release stored under its old keys is written
    // under the current key at once and the old keys removed.
    explicit Preferences(std::shared_ptr<DefaultsStore> defaults,
                         GlobalHotkey::Path hotkeyPath = GlobalHotkey::Path::automatic);
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // Registers the stored hotkey; once, at launch, after the callbacks are set, and returns
    // without waiting for the desktop. A hotkey that cannot be registered is logged when the
    // answer comes and reported as none, but stays stored (and is registered again at the
    // next launch) until the user changes or removes it.
    void start();
    // {"openAtLogin", "openAtLoginState", "keepRunningInMenuBar", "updateAutomatically",
    // "updatesUnavailable" (why this copy does not update itself, or null), "hotkey"}, read
    // anew on every call.
    nlohmann::json snapshot() const;
    // Absent on success, else the sentence for the user.
    using Answer = std::function<void(std::optional<std::string>)>;
    // Changes one setting by name; `answer` is called exactly once: within the call, except
    // for a hotkey the desktop's portal answers later. A hotkey change that a later one
    // supersedes before the portal answered answers absent and changes nothing.
    void set(const std::string& name, const std::optional<nlohmann::json>& value, Answer answer);

    // The settings as stored: the hotkey there may be one that is not registered.
    const AppPrefs& prefs() const { return prefs_; }
    GlobalHotkey& hotkey() { return hotkey_; }

    // Installs (true) or removes (false) the menu bar status item; absent until launch sets it.
    std::function<void(bool)> trayChanged;

    // The updater's two automatic settings, which hold the preference to update
    // automatically.
    struct UpdaterSettings {
        std::function<bool()> checksAutomatically;
        std::function<void(bool)> setChecksAutomatically;
        std::function<bool()> downloadsAutomatically;
        std::function<void(bool)> setDownloadsAutomatically;
    };
    // The updater's settings, absent while there is no updater (the launch sets it).
    std::function<std::optional<UpdaterSettings>()> updater = [] {
        return std::optional<UpdaterSettings>();
    };
    // Why this copy does not update itself (the package manager updates it, or the build has
    // no release channel), in a sentence; absent when it does.
    std::function<std::optional<std::string>()> updatesUnavailable = [] {
        return std::optional<std::string>();
    };

    // The texts a failed hotkey registration answers, by status.
    static std::string refusal(const std::string& label, std::int32_t status);

private:
    void save();
    bool updateAutomatically() const;
    std::optional<std::string> whyNoUpdates() const;
    // Every setting but the hotkey, which answer at once.
    std::optional<std::string> setNow(const std::string& name,
                                      const std::optional<nlohmann::json>& value);
    void setHotkey(const std::optional<nlohmann::json>& value, Answer answer);
    LoginItem::State login() const { return LoginItem::state(); }

    std::shared_ptr<DefaultsStore> defaults_;
    AppPrefs prefs_;
    // The shortcut registered (or, before start, about to be): what the page is shown.
    std::optional<Hotkey> active_;
    GlobalHotkey hotkey_;
};

}  // namespace nimbal

/*
 * Applies changes to named settings and reports the current state to the page. Settings live in
 * three places: AppPrefs, mirrored to the defaults store by save(), the system's login item, and
 * the updater, and the last two are asked afresh each time. The hotkey is held twice:
 * prefs_.hotkey is the stored choice and active_ the one shown to the page, and they part when the
 * stored one cannot be registered. Hotkey results arrive through a callback, possibly after other
 * changes, so the handlers check that they are still current before touching active_.
 */
#include "StudioShell/Preferences/Preferences.h"

#include "GLibBase/MainThread.h"
#include "ShellPolicy/PlatformTexts.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Preferences/HotkeyStatus.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/SystemLog.h"

namespace nimbal {

using nlohmann::json;

namespace {

constexpr const char* kExpectedOnOff = "Expected on or off.";
constexpr const char* kNoUpdates = "Updates are not available in this build.";

// A missing member or one of another type reads as empty, so malformed input reaches Hotkey::make
// as an ordinary value instead of throwing here.
std::string readString(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: a missing member, 1 or "true" all read as false.
bool readBool(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Preferences::Preferences(std::shared_ptr<DefaultsStore> defaults, GlobalHotkey::Path hotkeyPath)
    : defaults_(std::move(defaults)), hotkey_(hotkeyPath) {
    assertMainThread();
    // Must come before the save() below, which would otherwise write default settings over the
    // stored ones.
    prefs_ = AppPrefs::read([this](const std::string& key) { return defaults_->object(key); });
    // Until start() has its answer, the page is shown the stored hotkey.
    active_ = prefs_.hotkey;
    if (defaults_->object(AppPrefs::Key::legacyShowInMenuBar) ||
        defaults_->object(AppPrefs::Key::legacyKeepRunning))
        save();
}

// Writes the whole set, not just what changed. An entry without a value removes its key, so a
// cleared setting does not return at the next launch.
void Preferences::save() {
    for (const auto& [key, value] : prefs_.values()) {
        if (value)
            defaults_->set(*value, key);
        else
            defaults_->removeObject(key);
    }
}

void Preferences::start() {
    assertMainThread();
    if (!prefs_.hotkey) return;
    // Preferences owns the hotkey, which never answers once it is gone.
    hotkey_.registerHotkey(prefs_.hotkey,
                           [this, label = prefs_.hotkey->shownLabel()](std::int32_t status) {
                               // When superseded, a later registration decides active_; resetting
                               // it here would wipe that one's result.
                               if (status == HotkeyStatus::ok || status == HotkeyStatus::superseded)
                                   return;
                               SystemLog::write("global shortcut " + label + " not registered (" +
                                                std::to_string(status) + ")");
                               // Only not active: it stays stored, to be registered again at the
                               // next launch.
                               active_.reset();
                           });
}

std::optional<std::string> Preferences::whyNoUpdates() const {
    // Either callback may be empty, and calling an empty std::function throws, hence the tests. An
    // absent result also tells callers that updater() gave settings, which they dereference
    // without a check of their own.
    if (auto why = updatesUnavailable ? updatesUnavailable() : std::nullopt) return why;
    if (!updater || !updater()) return std::string(kNoUpdates);
    return std::nullopt;
}

bool Preferences::updateAutomatically() const {
    // A copy that does not update itself does not update automatically either.
    if (whyNoUpdates()) return false;
    auto settings = updater();
    // Both must be on: checking without downloading reads as off, which is the state setNow leaves
    // when the user turns this off.
    return settings->checksAutomatically() && settings->downloadsAutomatically();
}

json Preferences::snapshot() const {
    assertMainThread();
    // Read once, so that the two login entries below cannot disagree. A login item awaiting
    // approval counts as on, because the user has already asked for it.
    const LoginItem::State state = login();
    return {
        {"openAtLogin", state == LoginItem::State::on || state == LoginItem::State::needsApproval},
        {"openAtLoginState", LoginItem::name(state)},
        {"keepRunningInMenuBar", prefs_.keepRunningInTray},
        {"updateAutomatically", updateAutomatically()},
        {"updatesUnavailable", whyNoUpdates() ? json(*whyNoUpdates()) : json(nullptr)},
        {"hotkey", active_ ? json(active_->shownLabel()) : json(nullptr)},
    };
}

void Preferences::set(const std::string& name, const std::optional<json>& value, Answer answer) {
    assertMainThread();
    if (name == "hotkey") return setHotkey(value, std::move(answer));
    answer(setNow(name, value));
}

std::optional<std::string> Preferences::setNow(const std::string& name,
                                               const std::optional<json>& value) {
    // Guards each value->get below: an absent, null or non-boolean value is refused before
    // anything changes.
    const bool isBool = value && value->is_boolean();
    if (name == "openAtLogin") {
        if (!isBool) return kExpectedOnOff;
        const bool on = value->get<bool>();
        if (login() == LoginItem::State::unavailable)
            return "Open at login needs " + Product::name() + " installed as an app.";
        if (auto failed = LoginItem::set(on)) return failed;
        // The state is read again because a successful set may still leave the item waiting for
        // the user's approval. The sentence returned then is a prompt to approve it; the request
        // itself is not undone.
        if (on && login() == LoginItem::State::needsApproval)
            return PlatformTexts::loginNeedsApproval(Product::name());
        return std::nullopt;
    }
    if (name == "keepRunningInMenuBar") {
        if (!isBool) return kExpectedOnOff;
        prefs_.keepRunningInTray = value->get<bool>();
        // Stored before the callback runs, so trayChanged finds the new value already in place.
        save();
        if (trayChanged) trayChanged(prefs_.keepRunningInTray);
        return std::nullopt;
    }
    if (name == "updateAutomatically") {
        if (!isBool) return kExpectedOnOff;
        if (auto why = whyNoUpdates()) return why;
        auto settings = updater();
        // Checking stays on whichever way the user chooses; only downloading follows the value.
        // Given false, the updater ends with checks on and downloads off, and
        // updateAutomatically() reports false.
        settings->setChecksAutomatically(true);
        settings->setDownloadsAutomatically(value->get<bool>());
        return std::nullopt;
    }
    return "Unknown setting " + name + ".";
}

std::string Preferences::refusal(const std::string& label, std::int32_t status) {
    if (status == HotkeyStatus::inUse) return "Another app uses " + label + ". Try another.";
    if (status == HotkeyStatus::unavailable)
        return "This desktop does not let apps set a global shortcut, so " + label +
               " cannot be used.";
    return PlatformTexts::hotkeyRefused(label, std::to_string(status));
}

void Preferences::setHotkey(const std::optional<json>& value, Answer answer) {
    // Anything but an object, such as null or an absent value, removes the hotkey. The removal is
    // stored first, so the answer is success whatever status the registration gives.
    if (!value || !value->is_object()) {
        prefs_.hotkey.reset();
        active_.reset();
        save();
        hotkey_.registerHotkey(
            std::nullopt, [answer = std::move(answer)](std::int32_t) { answer(std::nullopt); });
        return;
    }
    auto made =
        Hotkey::make(readString(*value, "code"), readBool(*value, "meta"), readBool(*value, "alt"),
                     readBool(*value, "ctrl"), readBool(*value, "shift"));
    // An invalid combination is answered before hotkey_ is touched, so the current shortcut stays
    // registered.
    if (!made) return answer(Hotkey::message(made.error(), Product::name()));
    // Preferences owns the hotkey, which never answers once it is gone.
    hotkey_.registerHotkey(made.value(), [this, wanted = made.value(),
                                          answer = std::move(answer)](std::int32_t status) {
        // A later change has taken over.
        if (status == HotkeyStatus::superseded) return answer(std::nullopt);
        // active_ still holds the previous shortcut, since only success replaces it. If A is
        // active and B is in use elsewhere, A is registered again while the user is told about B,
        // without waiting for A's result.
        if (status != HotkeyStatus::ok) {
            // The previous shortcut keeps working, unless the desktop now refuses it too.
            hotkey_.registerHotkey(active_, [this, previous = active_](std::int32_t again) {
                // Clears active_ only if it is still the shortcut this retry was for.
                // prefs_.hotkey is left alone, so start() tries it again at the next launch.
                if (again != HotkeyStatus::ok && again != HotkeyStatus::superseded &&
                    active_ == previous)
                    active_.reset();
            });
            return answer(refusal(wanted.shownLabel(), status));
        }
        // Stored only once registration has succeeded, so a refused shortcut never replaces the
        // saved one.
        prefs_.hotkey = wanted;
        active_ = wanted;
        save();
        answer(std::nullopt);
    });
}

}  // namespace nimbal

#pragma once
// User defaults: one JSON document per domain at $XDG_CONFIG_HOME/<domain>/defaults.json
// (default ~/.config). Read once at construction, written whole and atomically on every
// change. Bytes are JSON binary values, kept on disk as {"$data": "<base64>"}.
// Main thread only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "BundleMigration/PreferencesStore.h"

namespace nimbal {

class DefaultsStore : public PreferencesStore {
public:
    // The domain's file is <root>/<domain>/defaults.json, and other domains are read beside
    // it. Throws std::invalid_argument when `domain` cannot be a single folder name.
    DefaultsStore(std::filesystem::path root, std::string domain);
    // A domain under the user's config folder.
    explicit DefaultsStore(std::string domain);
    DefaultsStore(const DefaultsStore&) = delete;
    DefaultsStore& operator=(const DefaultsStore&) = delete;

    // A domain names one folder: not empty, not "." or "..", no "/" and no NUL.
    static bool isValidDomain(const std::string& domain);

    const std::string& domain() const { return domain_; }
    std::filesystem::path file() const;

    std::optional<nlohmann::json> object(const std::string& key) const;
    // Typed reads answer absent when the value has another type.
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;

    // An absent or null value removes the key.
    void set(const std::optional<nlohmann::json>& value, const std::string& key) override;
    void removeObject(const std::string& key) override;
    // Another domain's dictionary as it is on disk now (this domain's: as held here);
    // absent when it has no readable file.
    std::optional<nlohmann::json> persistentDomain(const std::string& name) override;

private:
    void load();
    void save();

    std::filesystem::path root_;
    std::string domain_;
    std::filesystem::path folder_;
    nlohmann::json values_ = nlohmann::json::object();
    // False when a broken file could not be moved aside: it is then never overwritten.
    bool writable_ = true;
    // The last save failed (and said so); the values are held in memory only.
    bool saveFailing_ = false;
};

}  // namespace nimbal

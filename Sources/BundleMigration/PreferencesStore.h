#pragma once
// The small preferences interface the migration works through. Values are JSON values;
// bytes are JSON binary values. The application's defaults store implements it.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nimbal {

class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;
    // That domain's whole dictionary (a JSON object), or absent when it has none.
    virtual std::optional<nlohmann::json> persistentDomain(const std::string& name) = 0;
    // Writes into the application's own domain; an absent value removes the key.
    virtual void set(const std::optional<nlohmann::json>& value, const std::string& key) = 0;
    virtual void removeObject(const std::string& key) = 0;
};

}  // namespace nimbal

#pragma once
// The legacy migration's view of the application's defaults: its small preferences interface
// over the defaults store, so the store itself knows nothing of the migration.
#include "BundleMigration/PreferencesStore.h"
#include "StudioShell/platform/DefaultsStore.h"

namespace nimbal {

class MigrationDefaults final : public PreferencesStore {
public:
    // `defaults` outlives this adapter.
    explicit MigrationDefaults(DefaultsStore& defaults) : defaults_(defaults) {}

    std::optional<nlohmann::json> persistentDomain(const std::string& name) override {
        return defaults_.persistentDomain(name);
    }
    void set(const std::optional<nlohmann::json>& value, const std::string& key) override {
        defaults_.set(value, key);
    }
    void removeObject(const std::string& key) override { defaults_.removeObject(key); }

private:
    DefaultsStore& defaults_;
};

}  // namespace nimbal

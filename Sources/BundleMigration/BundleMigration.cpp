#include "BundleMigration/BundleMigration.h"

#include <algorithm>
#include <system_error>

namespace nimbal {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagingName = ".WebsiteData.migrating";

nlohmann::json domainOrEmpty(std::optional<nlohmann::json> domain) {
    if (domain && domain->is_object()) return std::move(*domain);
    return nlohmann::json::object();
}

std::vector<std::string> doneIds(const nlohmann::json& own) {
    auto it = own.find(BundleMigration::markerKey);
    if (it == own.end() || !it->is_array()) return {};
    std::vector<std::string> ids;
    for (const auto& entry : *it) {
        if (!entry.is_string()) return {};
        ids.push_back(entry.get<std::string>());
    }
    return ids;
}

std::string describe(const std::error_code& ec, const fs::path& path) {
    std::string text = ec.message();
    if (!path.empty()) text += " (" + path.string() + ")";
    return text;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool BundleMigration::Report::didAnything() const {
    return websiteDataFrom.has_value() || !defaultsKeys.empty() || !renamedKeys.empty();
}

BundleMigration::BundleMigration(fs::path dataHome, std::string currentId,
                                 std::vector<std::string> legacyIds, PreferencesStore& defaults,
                                 std::function<bool(const std::string&)> isRunning)
    : dataHome(std::move(dataHome)),
      currentId(std::move(currentId)),
      defaults(defaults),
      isRunning(std::move(isRunning)) {
    for (auto& id : legacyIds) {
        if (isSafeId(id) && id != this->currentId && !contains(this->legacyIds, id)) {
            this->legacyIds.push_back(std::move(id));
        }
    }
}

bool BundleMigration::isSafeId(const std::string& id) {
    if (id.size() < 3 || id.size() > 128) return false;
    if (id.front() == '.' || id.find("..") != std::string::npos) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-';
    });
}

fs::path BundleMigration::websiteData(const std::string& id) const {
    return dataHome / id / "WebsiteData";
}

BundleMigration::Report BundleMigration::migrate() {
    Report report;
    if (!isSafeId(currentId)) {
        report.errors.push_back("unsafe current bundle id " + currentId);
        return report;
    }
    std::vector<std::string> done = doneIds(domainOrEmpty(defaults.persistentDomain(currentId)));

    for (const auto& legacy : legacyIds) {
        if (contains(done, legacy)) continue;
        if (isRunning && isRunning(legacy)) {
            // Its files may be changing under us; try again at the next launch.
            report.deferred.push_back(legacy);
            continue;
        }
        const auto errorsBefore = report.errors.size();
        if (!report.websiteDataFrom && copyWebsiteData(legacy, report)) {
            report.websiteDataFrom = legacy;
        }
        copyDefaults(legacy, report);
        if (report.errors.size() == errorsBefore) {
            done.push_back(legacy);
            defaults.set(nlohmann::json(done), std::string(markerKey));
            report.migrated.push_back(legacy);
        }
    }
    renameKeys(report);
    return report;
}

bool BundleMigration::copyWebsiteData(const std::string& legacy, Report& report) {
    const fs::path source = websiteData(legacy);
    const fs::path destination = websiteData(currentId);
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return false;
    // A linked source could point anywhere; only a real folder is carried over.
    if (auto link = fs::symlink_status(source, ec); !ec && fs::is_symlink(link)) return false;
    // Existing data is never overwritten or merged; a dangling link counts as existing.
    if (fs::exists(fs::symlink_status(destination, ec))) return false;

    const fs::path parent = destination.parent_path();
    const fs::path staging = parent / kStagingName;
    try {
        fs::create_directories(parent);
        // Left over from an interrupted run.
        fs::remove_all(staging);
        // Links inside are copied as links, never as what they point to.
        fs::copy(source, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The destination appears whole or not at all.
        fs::rename(staging, destination);
        return true;
    } catch (const fs::filesystem_error& e) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        report.errors.push_back("WebsiteData from " + legacy + ": " +
                                describe(e.code(), e.path1()));
        return false;
    }
}

void BundleMigration::copyDefaults(const std::string& legacy, Report& report) {
    const auto legacyDomain = defaults.persistentDomain(legacy);
    if (!legacyDomain || !legacyDomain->is_object() || legacyDomain->empty()) return;
    // Read afresh for each identifier, so an earlier identifier's copy is not overwritten.
    const nlohmann::json own = domainOrEmpty(defaults.persistentDomain(currentId));
    // JSON objects keep their keys sorted, which gives the ascending order.
    for (const auto& [key, value] : legacyDomain->items()) {
        if (key == markerKey || own.contains(key)) continue;
        defaults.set(value, key);
        report.defaultsKeys.push_back(legacy + ": " + key);
    }
}

void BundleMigration::renameKeys(Report& report) {
    const nlohmann::json own = domainOrEmpty(defaults.persistentDomain(currentId));
    for (const auto& rename : renamedKeys) {
        const std::string oldKey(rename.oldKey);
        const std::string newKey(rename.newKey);
        auto old = own.find(oldKey);
        if (old == own.end()) continue;
        if (!own.contains(newKey)) {
            defaults.set(*old, newKey);
            report.renamedKeys.push_back(oldKey + " -> " + newKey);
        }
        defaults.removeObject(oldKey);
    }
}

}  // namespace nimbal

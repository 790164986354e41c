#include "BundleMigration/BundleMigration.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace nimbal {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagingName = ".WebsiteData.migrating";

nlohmann::json domainOrEmpty(std::optional<nlohmann::json> domain) {
    if (domain && domain->is_object()) return std::move(*domain);
    return nlohmann::json::object();
}

std::vector<std::string> idList(const nlohmann::json& own, std::string_view key) {
    auto it = own.find(key);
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

std::string localStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

void syncOne(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0)
        throw fs::filesystem_error("fsync", path, std::error_code(error, std::generic_category()));
}

// Every file and folder of the tree on the disk, folders after what they hold; links are
// left as they are.
void syncTree(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto type = entry.symlink_status().type();
        if (type == fs::file_type::regular) syncOne(entry.path(), O_RDONLY);
        if (type == fs::file_type::directory) syncOne(entry.path(), O_RDONLY | O_DIRECTORY);
    }
    syncOne(root, O_RDONLY | O_DIRECTORY);
}

// "<destination>.replaced-<stamp>", or with "-N" added when that is taken.
fs::path asideName(const fs::path& destination, const std::string& stamp) {
    const std::string base = destination.string() + ".replaced-" + stamp;
    fs::path aside = base;
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n)
        aside = base + "-" + std::to_string(n);
    return aside;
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
      isRunning(std::move(isRunning)),
      stamp(localStamp) {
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
    const nlohmann::json own = domainOrEmpty(defaults.persistentDomain(currentId));
    std::vector<std::string> done = idList(own, markerKey);
    std::vector<std::string> owed = idList(own, owedKey);
    const auto setOwed = [&](const std::string& id, bool isOwed) {
        if (contains(owed, id) == isOwed) return;
        if (isOwed)
            owed.push_back(id);
        else
            owed.erase(std::find(owed.begin(), owed.end(), id));
        defaults.set(owed.empty() ? std::nullopt : std::optional(nlohmann::json(owed)),
                     std::string(owedKey));
    };
    // Whether the identifier has website data that this run would otherwise take from it.
    const auto hasData = [&](const std::string& id) {
        std::error_code ec;
        return !report.websiteDataFrom && fs::is_directory(websiteData(id), ec) &&
               !fs::is_symlink(fs::symlink_status(websiteData(id), ec));
    };

    for (const auto& legacy : legacyIds) {
        if (contains(done, legacy)) continue;
        if (isRunning && isRunning(legacy)) {
            // Its files may be changing under us; try again at the next launch.
            report.deferred.push_back(legacy);
            if (hasData(legacy)) setOwed(legacy, true);
            continue;
        }
        const auto errorsBefore = report.errors.size();
        const bool wanted = hasData(legacy);
        if (!report.websiteDataFrom && copyWebsiteData(legacy, report, contains(owed, legacy))) {
            report.websiteDataFrom = legacy;
        }
        copyDefaults(legacy, report);
        if (report.errors.size() == errorsBefore) {
            done.push_back(legacy);
            defaults.set(nlohmann::json(done), std::string(markerKey));
            report.migrated.push_back(legacy);
            setOwed(legacy, false);
        } else if (wanted && !report.websiteDataFrom) {
            setOwed(legacy, true);
        }
    }
    // Website data came over in this run: nothing is owed any more.
    if (report.websiteDataFrom)
        for (const auto& id : std::vector<std::string>(owed)) setOwed(id, false);
    renameKeys(report);
    return report;
}

bool BundleMigration::copyWebsiteData(const std::string& legacy, Report& report,
                                      bool replaceExisting) {
    const fs::path source = websiteData(legacy);
    const fs::path destination = websiteData(currentId);
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return false;
    // A linked source could point anywhere; only a real folder is carried over.
    if (auto link = fs::symlink_status(source, ec); !ec && fs::is_symlink(link)) return false;
    // Existing data is never overwritten or merged; a dangling link counts as existing.
    const bool existing = fs::exists(fs::symlink_status(destination, ec));
    if (existing && !replaceExisting) return false;

    const fs::path parent = destination.parent_path();
    const fs::path staging = parent / kStagingName;
    fs::path aside;
    try {
        fs::create_directories(parent);
        // Left over from an interrupted run.
        fs::remove_all(staging);
        // Links inside are copied as links, never as what they point to.
        fs::copy(source, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // On the disk before it takes its place (and before it is marked done), so a power
        // loss cannot leave a truncated copy under the real name.
        syncTree(staging);
        if (existing) {
            aside = asideName(destination, stamp ? stamp() : localStamp());
            fs::rename(destination, aside);
        }
        // The destination appears whole or not at all.
        fs::rename(staging, destination);
        syncOne(parent, O_RDONLY | O_DIRECTORY);
        if (!aside.empty()) report.keptAside.push_back(aside.string());
        return true;
    } catch (const fs::filesystem_error& e) {
        std::error_code ignored;
        // What was set aside goes back where it was, unless the copy already took its place.
        if (!aside.empty() && !fs::exists(fs::symlink_status(destination, ignored)))
            fs::rename(aside, destination, ignored);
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

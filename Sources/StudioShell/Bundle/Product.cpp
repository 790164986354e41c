/*
 * Loads product.json into a set of values, replacing each unusable member with its default
 * independently of the others. The accessors share one static copy, filled on first use from the
 * process's application root and main bundle.
 */
#include "StudioShell/Bundle/Product.h"

#include <nlohmann/json.hpp>

#include "StudioShell/Bundle/AppRoot.h"
#include "StudioShell/platform/ReadWholeFile.h"

namespace nimbal::Product {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json readConfig(const std::optional<fs::path>& appRoot) {
    // Each failure yields an empty object, so the lookups in load() simply miss and need no
    // separate error path.
    if (!appRoot) return json::object();
    auto text = readWholeFile(*appRoot / "product.json");
    if (!text) return json::object();
    json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return json::object();
    return parsed;
}

// The pointer refers into `object` and is valid only while that lives unchanged; null means the
// key is absent.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::vector<std::string> legacyIds(const json& config) {
    const json* legacy = member(config, "legacy");
    if (!legacy || !legacy->is_object()) return {};
    const json* ids = member(*legacy, "bundleIds");
    if (!ids || !ids->is_array()) return {};
    std::vector<std::string> out;
    for (const json& id : *ids) {
        // For example, ["a", 3, "b"] gives an empty list, not "a" and "b".
        if (!id.is_string()) return {};  // one stray element rejects the whole list
        out.push_back(id.get<std::string>());
    }
    return out;
}

const Values& values() {
    // Initialized once, even with several threads calling; a later change to NIMBAL_ROOT or the
    // main bundle has no effect on these values.
    static const Values v = load(appRoot(), Bundle::main());
    return v;
}

}  // namespace

Values load(std::optional<fs::path> appRoot, const Bundle& bundle) {
    const json config = readConfig(appRoot);
    Values v;
    // An empty name is passed over like a missing one, and the bundle's display name is tried
    // next.
    if (auto name = stringMember(config, "name"); name && !name->empty()) {
        v.name = *name;
    } else if (auto display = bundle.infoString("CFBundleDisplayName");
               display && !display->empty()) {
        v.name = *display;
    } else {
        v.name = kDefaultName;
    }
    // Here the default replaces only a missing or non-string member; an empty string is kept.
    v.lab = stringMember(config, "lab").value_or(kDefaultLab);
    v.dataDirName = stringMember(config, "dataDir").value_or(kDefaultDataDirName);
    v.legacyBundleIds = legacyIds(config);
    auto repo = stringMember(config, "repo");
    v.repoURL = repo && repo->starts_with("https://") ? *repo : kDefaultRepoURL;
    return v;
}

const std::string& name() {
    return values().name;
}
const std::string& lab() {
    return values().lab;
}
const std::string& dataDirName() {
    return values().dataDirName;
}
const std::vector<std::string>& legacyBundleIds() {
    return values().legacyBundleIds;
}
const std::string& repoURL() {
    return values().repoURL;
}

}  // namespace nimbal::Product

#pragma once
// The product's identity, read once from "product.json" in the application root. Every
// value has a built-in default, so a missing or broken file never stops the application.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "StudioShell/Bundle/Bundle.h"

namespace nimbal::Product {

inline constexpr const char* kDefaultName = "Nimbal";
inline constexpr const char* kDefaultLab = "Nimbal Labs";
inline constexpr const char* kDefaultDataDirName = "nimbal";
inline constexpr const char* kDefaultRepoURL = "https://github.com/nimbal-labs/nimbal";

struct Values {
    std::string name;
    std::string lab;
    std::string dataDirName;
    std::vector<std::string> legacyBundleIds;
    std::string repoURL;
    bool operator==(const Values&) const = default;
};

// Reads <appRoot>/product.json (an absent root, unreadable file, non-JSON or non-object
// gives all defaults); `bundle` supplies the display name when "name" is unusable.
Values load(std::optional<std::filesystem::path> appRoot, const Bundle& bundle);

// The process-wide values, loaded once on first use from any thread.
const std::string& name();
const std::string& lab();
const std::string& dataDirName();
const std::vector<std::string>& legacyBundleIds();
const std::string& repoURL();

}  // namespace nimbal::Product

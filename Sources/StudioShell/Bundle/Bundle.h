#pragma once
// The application bundle: the folder that holds the executable, Info.json and Resources/.
// Its information is read once, when the object is made.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nimbal {

inline constexpr const char* kBuiltInBundleId = "app.nimbal.Studio";

// Info.json keeps another desktop's key names (JSON has no comments, so they are told here):
//   CFBundleIdentifier          application id: D-Bus name, defaults domain, web data folders
//   CFBundleDisplayName         the product name when product.json names none
//   CFBundleVersion             the build number: About panel, NIMBAL_BUILD for the host
//   CFBundleShortVersionString  the version users see in the About panel
//   SUFeedURL                   the address of the update feed (an RSS appcast over HTTPS)
//   SUPublicEDKey               the Ed25519 public key that update archives are checked with
class Bundle {
public:
    explicit Bundle(std::filesystem::path root);

    // The bundle of the running executable: the folder of /proc/self/exe, links resolved.
    static const Bundle& main();
    // Test-only: makes main() answer the bundle at `root` (nullopt restores the real one).
    // References handed out earlier stay valid. Not for use while other threads read main().
    static void overrideMain(std::optional<std::filesystem::path> root);

    const std::filesystem::path& root() const { return root_; }
    // <root>/Resources, or absent when the bundle has none.
    std::optional<std::filesystem::path> resources() const;
    // Info.json's "CFBundleIdentifier"; absent without a readable Info.json or identifier.
    std::optional<std::string> identifier() const;
    // The identifier the application's own folders and defaults are named after: the main
    // bundle's identifier, else the built-in one.
    static std::string applicationId();
    // An Info.json value that is a string, else absent.
    std::optional<std::string> infoString(const std::string& key) const;
    // Any Info.json value, else absent.
    std::optional<nlohmann::json> info(const std::string& key) const;

private:
    std::filesystem::path root_;
    nlohmann::json info_;  // an object, or null when Info.json is missing or unreadable
};

}  // namespace nimbal

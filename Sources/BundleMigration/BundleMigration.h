#pragma once
// Carries website data and preferences left under earlier bundle identifiers over to the
// current one, once per identifier. Runs synchronously at launch, before the web view
// opens its data store.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BundleMigration/PreferencesStore.h"

namespace nimbal {

struct BundleMigration {
    struct Report {
        std::vector<std::string> migrated;           // identifiers done and marked in this run
        std::optional<std::string> websiteDataFrom;  // whose website data was copied
        std::vector<std::string> defaultsKeys;       // "<id>: <key>" per copied preference
        std::vector<std::string> renamedKeys;        // "<old> -> <new>" per renamed key
        std::vector<std::string> deferred;           // skipped: their application is running
        std::vector<std::string> errors;
        // Website data folders of this application that were in the way of data owed to it,
        // each kept under a dated name beside it.
        std::vector<std::string> keptAside;

        bool operator==(const Report&) const = default;
        // Whether anything was carried over; marking identifiers done alone does not count.
        bool didAnything() const;
    };

    struct KeyRename {
        std::string_view oldKey;
        std::string_view newKey;
    };

    // In the application's own domain: the identifiers already migrated.
    static constexpr std::string_view markerKey = "MigratedFromBundleIds";
    // In the application's own domain: identifiers whose website data is still owed, because
    // their migration was put off (their application was running) or failed. By the time
    // they are tried again this application's web view has made its own folder, which is
    // then set aside rather than let win.
    static constexpr std::string_view owedKey = "WebsiteDataOwedByBundleIds";
    static constexpr std::array<KeyRename, 2> renamedKeys{{
        {"QuibInspectable", "NimbalInspectable"},
        {"NSWindow Frame QuibStudioMainWindow", "NSWindow Frame NimbalMainWindow"},
    }};

    // Keeps those `legacyIds` that are safe, not `currentId` and not repeated, in order.
    BundleMigration(std::filesystem::path dataHome, std::string currentId,
                    std::vector<std::string> legacyIds, PreferencesStore& defaults,
                    std::function<bool(const std::string&)> isRunning);

    // Whether `id` can be used as one path component (and nothing more) of a data folder.
    static bool isSafeId(const std::string& id);
    // Where the web view of the application `id` keeps its website data.
    std::filesystem::path websiteData(const std::string& id) const;

    Report migrate();
    // Copies the legacy website data as a whole, through a staging folder synced to disk
    // before it takes its place; true when copied. An existing destination is left alone,
    // unless `replaceExisting`, when it is kept aside under a dated name.
    bool copyWebsiteData(const std::string& legacy, Report& report, bool replaceExisting = false);
    // Copies every legacy preference the application's own domain lacks.
    void copyDefaults(const std::string& legacy, Report& report);
    // Moves the preferences whose names changed to their new names.
    void renameKeys(Report& report);

    // The root under which each identifier has its "<id>/WebsiteData" folder: the user's data
    // home ($XDG_DATA_HOME, by default ~/.local/share), where this desktop's web views keep
    // their data, rather than the home folder with a fixed subfolder under it.
    std::filesystem::path dataHome;
    std::string currentId;
    std::vector<std::string> legacyIds;
    PreferencesStore& defaults;
    // Whether an application with that identifier is running now.
    std::function<bool(const std::string&)> isRunning;
    // The time in folder names of what is kept aside (tests fix it).
    std::function<std::string()> stamp;
};

}  // namespace nimbal

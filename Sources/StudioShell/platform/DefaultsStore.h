#pragma once
// User defaults: one JSON document per domain at $XDG_CONFIG_HOME/<domain>/defaults.json
// (default ~/.config). Read once at construction; the values held here are the truth, and
// each change is written whole and atomically by a background writer that coalesces changes
// and always ends with the newest values. Bytes are JSON binary values, kept on disk as
// {"$data": "<base64>"}. Main thread only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "StudioShell/platform/SerialQueue.h"

namespace nimbal {

class DefaultsStore {
public:
    // The domain's file is <root>/<domain>/defaults.json, and other domains are read beside
    // it. Throws std::invalid_argument when `domain` cannot be a single folder name.
    DefaultsStore(std::filesystem::path root, std::string domain);
    // A domain under the user's config folder.
    explicit DefaultsStore(std::string domain);
    // Writes what is still pending first.
    ~DefaultsStore();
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
    void set(const std::optional<nlohmann::json>& value, const std::string& key);
    void removeObject(const std::string& key);
    // Another domain's dictionary as it is on disk now (this domain's: as held here);
    // absent when it has no readable file.
    std::optional<nlohmann::json> persistentDomain(const std::string& name);

    // Returns once every change made so far is on disk (or its failure logged).
    void flush();

private:
    void load();
    void save();
    // On the writer: the newest values waiting, if any, go to disk.
    void writePending();

    std::filesystem::path root_;
    std::string domain_;
    std::filesystem::path folder_;
    nlohmann::json values_ = nlohmann::json::object();
    // False when a broken file could not be moved aside: it is then never overwritten.
    bool writable_ = true;

    // Shared with the writer.
    std::mutex pendingMutex_;
    std::optional<nlohmann::json> pending_;
    bool writeQueued_ = false;
    // Made on the first change; last, so it is joined before the rest goes.
    std::unique_ptr<SerialQueue> writer_;
    // The last write failed (and said so); the values are held in memory only. The writer's.
    bool saveFailing_ = false;
};

}  // namespace nimbal

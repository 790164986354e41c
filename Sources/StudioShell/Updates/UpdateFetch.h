#pragma once
// Fetching the update feed and downloading an archive over libsoup 3, asynchronously on the
// main loop. Only addresses the updater allows are fetched, before and after redirects; an
// archive must arrive with exactly the length its feed item gives, so a truncated or padded
// download is refused. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ShellPolicy/Expected.h"

namespace nimbal {

class UpdateFetch {
public:
    // Bytes so far, and the whole length.
    using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;
    // Absent on success, else a sentence for the user.
    using Done = std::function<void(std::optional<std::string> error)>;

    UpdateFetch();
    // Cancels what is still running; its completion is then never called.
    ~UpdateFetch();
    UpdateFetch(const UpdateFetch&) = delete;
    UpdateFetch& operator=(const UpdateFetch&) = delete;

    // The feed's text, at most `maxBytes` of it.
    void fetchText(const std::string& address, std::size_t maxBytes,
                   std::function<void(Expected<std::string, std::string>)> done);
    // Writes the archive at `address` to `file` (created anew, owner-only), which must end
    // up exactly `length` bytes long.
    void download(const std::string& address, std::uint64_t length,
                  const std::filesystem::path& file, Progress progress, Done done);
    // Stops the running fetch or download; its completion is not called.
    void cancel();
    bool busy() const;

    struct Job;

private:
    std::shared_ptr<Job> job_;
};

}  // namespace nimbal

#pragma once
// The shell's one cached copy of what the backend reports (engine snapshot, API server
// status, model list), refreshed on request, with the engine actions the menus offer.
// Observers run only when a record really changed. Main thread only; holds no timers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ShellPolicy/EngineSnapshot.h"
#include "ShellPolicy/ServerStatus.h"

namespace nimbal {

class Backend;

class LiveState : public std::enable_shared_from_this<LiveState> {
public:
    // The backend is held weakly, never kept alive from here; without one every operation
    // does nothing (refreshEngine still runs its callback).
    void setBackend(std::weak_ptr<Backend> backend) { backend_ = std::move(backend); }
    bool hasBackend() const { return !backend_.expired(); }
    // The backend while it lives (null otherwise); never stored by the caller.
    std::shared_ptr<Backend> backend() const { return backend_.lock(); }

    const std::optional<EngineSnapshot>& engine() const { return engine_; }
    const std::optional<ServerText::Status>& server() const { return server_; }
    const std::vector<ListedModel>& models() const { return models_; }
    // A model list arrived since creation or the last reset().
    bool modelsKnown() const { return modelsKnown_; }
    // Changes each time the model list is replaced, so a reader can keep what it made of it.
    std::uint64_t modelsVersion() const { return modelsVersion_; }

    // Appends an observer; observers are called in order, synchronously, and never removed.
    void observe(std::function<void()> observer);

    // GET "/api/state"; `then` runs after the answer was handled, whatever it was, also once
    // this object is gone, and at once when there is no backend.
    void refreshEngine(std::function<void()> then = nullptr);
    void refreshServer();
    // Asks with the tag of the list held: an unchanged list is answered 304 and not read again.
    // `then` runs as refreshEngine's does.
    void refreshModels(std::function<void()> then = nullptr);
    // A status announced from elsewhere or read back; missing "enabled" and "localKey" keep
    // the values already known.
    void serverChanged(const ServerText::Status& status);
    // The host's report that a generation started or stopped: a quick update, then one
    // coalesced engine read.
    void generatingChanged(bool generating);
    // Forgets everything (the backend died) and notifies.
    void reset();

    std::optional<std::string> hostName(const std::optional<std::string>& id) const;

    void load(const std::string& id, const std::optional<std::string>& gpuMode);
    void getDrafters(const std::string& id);
    void eject();
    void setServer(bool on);

private:
    void notify();
    void readEngineCoalesced();
    void engineAnswered(const EngineSnapshot& snapshot);
    // POSTs an action whose answer is never looked at, then reads the engine either way.
    void act(const std::string& path, nlohmann::json body);

    std::weak_ptr<Backend> backend_;
    std::optional<EngineSnapshot> engine_;
    std::optional<ServerText::Status> server_;
    std::vector<ListedModel> models_;
    bool modelsKnown_ = false;
    // The host's ETag of the list held, sent back so an unchanged list is not sent again.
    std::string modelsTag_;
    std::uint64_t modelsVersion_ = 0;
    std::vector<std::function<void()>> observers_;
    bool engineReading_ = false;
    bool engineStale_ = false;
};

}  // namespace nimbal

/*
 * Keeps the last known engine snapshot, server status and model list, and tells observers when one
 * of them changes. Refreshes ask the Backend, and their replies are compared with what is held, so
 * an identical answer notifies nobody; a failed read leaves the old value in place. Commands such
 * as load and eject do not change the state themselves: they post, then read the engine again. The
 * public calls that touch this state belong to the main thread.
 */
#include "StudioShell/Backend/LiveState.h"

#include "GLibBase/MainThread.h"
#include "StudioShell/Backend/Ack.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

void LiveState::observe(std::function<void()> observer) {
    assertMainThread();
    observers_.push_back(std::move(observer));
}

// Runs observers in the order they were added. One added during the round is first called in the
// next round. Indexing and the copy are needed because push_back may move the vector's storage
// while an observer runs.
void LiveState::notify() {
    // Observers may observe or act on this object again: call copies of those present now.
    const auto count = observers_.size();
    for (std::size_t i = 0; i < count; ++i) {
        auto observer = observers_[i];
        if (observer) observer();
    }
}

// `then` runs whether the read succeeds or fails, after the snapshot is applied. Without a backend
// it runs before this returns.
void LiveState::refreshEngine(std::function<void()> then) {
    assertMainThread();
    auto b = backend_.lock();
    if (!b) {
        if (then) then();
        return;
    }
    auto apply = weakly(shared_from_this(), [](LiveState& s, const EngineSnapshot& snapshot) {
        s.engineAnswered(snapshot);
    });
    b->request<EngineSnapshot>("/api/state", "GET", std::nullopt,
                               [apply = std::move(apply), then = std::move(then)](
                                   Expected<EngineSnapshot, RequestError> result) mutable {
                                   // A failed read keeps the last known snapshot.
                                   if (result) apply(result.value());
                                   if (then) then();
                               });
}

void LiveState::engineAnswered(const EngineSnapshot& snapshot) {
    if (engine_ && *engine_ == snapshot) return;
    engine_ = snapshot;
    notify();
}

void LiveState::refreshServer() {
    assertMainThread();
    auto b = backend_.lock();
    if (!b) return;
    b->request<ServerText::Status>(
        "/api/openai", "GET", std::nullopt,
        weakly(shared_from_this(),
               [](LiveState& s, Expected<ServerText::Status, RequestError> result) {
                   if (result) s.serverChanged(result.value());
               }));
}

void LiveState::refreshModels(std::function<void()> then) {
    assertMainThread();
    auto b = backend_.lock();
    if (!b) {
        if (then) then();
        return;
    }
    // With the list known, the host is asked for it only if it changed since: ten thousand
    // models are megabytes to send and to read at every opening of the status menu.
    std::optional<std::string> tag;
    // Sent only while the list it describes is held, since an "unchanged" reply carries no list.
    if (modelsKnown_ && !modelsTag_.empty()) tag = modelsTag_;
    auto apply =
        weakly(shared_from_this(),
               [](LiveState& s, Expected<Backend::Tagged<ModelList>, RequestError> result) {
                   // No list came, through failure or because it is unchanged: the list and its
                   // tag stay as they are.
                   if (!result || !result.value().value) return;
                   auto& list = *result.value().value;
                   // Stored even when the list turns out equal, so the next request carries the
                   // newest tag.
                   s.modelsTag_ = std::move(result.value().tag);
                   // The first list always notifies, even an empty one: it is news that it is
                   // known.
                   if (s.modelsKnown_ && s.models_ == list.models) return;
                   s.models_ = std::move(list.models);
                   s.modelsKnown_ = true;
                   ++s.modelsVersion_;
                   s.notify();
               });
    b->requestUnlessUnchanged<ModelList>(
        "/api/models", std::move(tag),
        [apply = std::move(apply), then = std::move(then)](
            Expected<Backend::Tagged<ModelList>, RequestError> result) mutable {
            apply(std::move(result));
            if (then) then();
        });
}

// A field missing from the report keeps its known value. With enabled known as true, a report
// without it still merges to true, while a reported false is kept as false. Only reset() forgets
// these fields.
void LiveState::serverChanged(const ServerText::Status& status) {
    assertMainThread();
    ServerText::Status merged = status;
    if (!merged.enabled) merged.enabled = server_ ? server_->enabled : std::nullopt;
    if (!merged.localKey) merged.localKey = server_ ? server_->localKey : std::nullopt;
    if (server_ && *server_ == merged) return;
    server_ = std::move(merged);
    notify();
}

// Flips the flag in the held snapshot at once, so observers need not wait for the read that
// fetches the rest. With no snapshot yet, only the read happens.
void LiveState::generatingChanged(bool generating) {
    assertMainThread();
    if (engine_ && engine_->generating != generating) {
        engine_->generating = generating;
        notify();
    }
    readEngineCoalesced();
}

// Five reports in a row give two reads: the first starts one, the other four only set
// engineStale_, and its end starts the second.
void LiveState::readEngineCoalesced() {
    // Bursts of reports give one read in flight and at most one waiting behind it.
    if (engineReading_) {
        engineStale_ = true;
        return;
    }
    // Set before the call, because without a backend the callback clears it before refreshEngine()
    // returns.
    engineReading_ = true;
    refreshEngine(weakly(shared_from_this(), [](LiveState& s) {
        s.engineReading_ = false;
        if (s.engineStale_) {
            s.engineStale_ = false;
            s.readEngineCoalesced();
        }
    }));
}

// The tag has to go together with the list: a kept tag could bring an "unchanged" reply for a list
// no longer held. The version goes up rather than back to zero, so an earlier number never
// returns. Observers are told even if nothing was known.
void LiveState::reset() {
    assertMainThread();
    engine_.reset();
    server_.reset();
    models_.clear();
    modelsKnown_ = false;
    modelsTag_.clear();
    ++modelsVersion_;
    notify();
}

// Gives nullopt both for no id and for an id not in the list.
std::optional<std::string> LiveState::hostName(const std::optional<std::string>& id) const {
    assertMainThread();
    if (!id) return std::nullopt;
    for (const auto& model : models_) {
        if (model.id == *id) return model.hostName;
    }
    return std::nullopt;
}

// The engine is read again after a failure too, since the answer itself is not looked at. Without
// a backend the command is dropped.
void LiveState::act(const std::string& path, nlohmann::json body) {
    auto b = backend_.lock();
    if (!b) return;
    b->request<Ack>(path, "POST", std::move(body),
                    weakly(shared_from_this(),
                           [](LiveState& s, Expected<Ack, RequestError>) { s.refreshEngine(); }));
}

void LiveState::load(const std::string& id, const std::optional<std::string>& gpuMode) {
    assertMainThread();
    // The inner pair makes this a JSON object, {"id": "x"}, not an array. gpuMode is left out when
    // the caller gives none.
    nlohmann::json body = {{"id", id}};
    if (gpuMode) body["gpuMode"] = *gpuMode;
    act("/api/load", std::move(body));
}

void LiveState::getDrafters(const std::string& id) {
    assertMainThread();
    act("/api/drafters", {{"id", id}});
}

void LiveState::eject() {
    assertMainThread();
    // An explicit empty object, because a default json value would be sent as null.
    act("/api/unload", nlohmann::json::object());
}

// Nothing changes here until the host replies, so observers see the state it reports and not the
// one asked for.
void LiveState::setServer(bool on) {
    assertMainThread();
    auto b = backend_.lock();
    if (!b) return;
    b->request<ServerText::Status>(
        "/api/openai", "POST", nlohmann::json{{"enabled", on}},
        weakly(shared_from_this(),
               [](LiveState& s, Expected<ServerText::Status, RequestError> result) {
                   // After a failed switch, read the state back instead of guessing it.
                   if (result)
                       s.serverChanged(result.value());
                   else
                       s.refreshServer();
               }));
}

}  // namespace nimbal

/*
 * Decodes the engine's state and its list of models from JSON into records. The engine state is
 * read leniently, member by member, so that one bad part does not cost the rest, while the model
 * list and the nested records go through a StrictReader. EngineSnapshot::decode joins the two
 * styles: it calls the strict decoders for model and drafters and drops their errors.
 */
#include "ShellPolicy/EngineSnapshot.h"

#include <array>
#include <utility>

namespace nimbal {

namespace {

// Both directions of the phase conversion search this table. A new phase needs a row here and a
// larger array size, or rawValue would report it as "idle".
constexpr std::array<std::pair<EngineSnapshot::Phase, std::string_view>, 4> phaseNames{{
    {EngineSnapshot::Phase::idle, "idle"},
    {EngineSnapshot::Phase::loading, "loading"},
    {EngineSnapshot::Phase::ready, "ready"},
    {EngineSnapshot::Phase::error, "error"},
}};

}  // namespace

std::string_view rawValue(EngineSnapshot::Phase phase) {
    for (const auto& [p, name] : phaseNames) {
        if (p == phase) return name;
    }
    return "idle";
}

std::optional<EngineSnapshot::Phase> phaseFromRawValue(std::string_view text) {
    for (const auto& [p, name] : phaseNames) {
        if (name == text) return p;
    }
    return std::nullopt;
}

// None of the reads is checked on the spot; the result is whatever finish returns, so the read of
// a new member has to come before it.
Decoded<EngineSnapshot::Model> EngineSnapshot::Model::decode(const nlohmann::json& json) {
    Json::StrictReader r(json, "model");
    Model m{};
    r.required("id", m.id);
    r.optional("name", m.name);
    r.optional("quant", m.quant);
    r.optional("backend", m.backend);
    return r.finish(std::move(m));
}

Decoded<EngineSnapshot::Drafters::Loaded> EngineSnapshot::Drafters::Loaded::decode(
    const nlohmann::json& json) {
    Json::StrictReader r(json, "drafters.loaded");
    Loaded l{};
    r.optional("engine", l.engine);
    r.optional("state", l.state);
    r.optional("gain", l.gain);
    r.optional("download", l.download);
    r.optional("received", l.received);
    r.optional("total", l.total);
    return r.finish(std::move(l));
}

Decoded<EngineSnapshot::Drafters::Job> EngineSnapshot::Drafters::Job::decode(
    const nlohmann::json& json) {
    Json::StrictReader r(json, "drafters.job");
    Job j{};
    r.optional("active", j.active);
    r.optional("id", j.id);
    r.optional("received", j.received);
    r.optional("total", j.total);
    r.optional("waiting", j.waiting);
    return r.finish(std::move(j));
}

Decoded<EngineSnapshot::Drafters> EngineSnapshot::Drafters::decode(const nlohmann::json& json) {
    Json::StrictReader r(json, "drafters");
    Drafters d{};
    r.optionalRecord("loaded", d.loaded);
    r.optionalRecord("job", d.job);
    return r.finish(std::move(d));
}

Decoded<EngineSnapshot> EngineSnapshot::decode(const nlohmann::json& json) {
    // This is the only error the function returns itself; past this point it hands back a
    // snapshot, even for an empty object, which gives the idle phase.
    if (!json.is_object()) {
        return unexpected(
            DecodeError{"engine state: expected an object, got " + Json::describe(json)});
    }
    EngineSnapshot e{Phase::idle};
    if (const auto* v = Json::member(json, "status")) {
        // A status word without a row in the table, say "paused", falls back to idle instead of
        // failing the decode.
        if (auto text = Json::asString(*v))
            e.status = phaseFromRawValue(*text).value_or(Phase::idle);
    }
    if (const auto* v = Json::member(json, "message")) e.message = Json::asString(*v);
    if (const auto* v = Json::member(json, "percent")) e.percent = Json::asDouble(*v);
    if (const auto* v = Json::member(json, "model")) {
        // A model that does not decode leaves e.model as it was initialized, and reading goes on
        // with the next member.
        if (auto m = Model::decode(*v)) e.model = std::move(m).value();
    }
    if (const auto* v = Json::member(json, "generating")) e.generating = Json::asBool(*v);
    if (const auto* v = Json::member(json, "drafters")) {
        if (auto d = Drafters::decode(*v)) e.drafters = std::move(d).value();
    }
    return e;
}

Decoded<ListedModel> ListedModel::decode(const nlohmann::json& json) {
    Json::StrictReader r(json, "listed model");
    ListedModel m{};
    r.required("id", m.id);
    r.optional("name", m.name);
    r.optional("quant", m.quant);
    r.optional("backend", m.backend);
    r.optional("hostName", m.hostName);
    r.optional("needsKey", m.needsKey);
    return r.finish(std::move(m));
}

// Here the caller gets the error from finish, unlike with the engine state, where a failed nested
// record is passed over.
Decoded<ModelList> ModelList::decode(const nlohmann::json& json) {
    Json::StrictReader r(json, "model list");
    ModelList list{};
    r.requiredArray("models", list.models);
    return r.finish(std::move(list));
}

}  // namespace nimbal

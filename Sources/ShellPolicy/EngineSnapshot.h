#pragma once
// The records the backend answers with: the engine's state ("/api/state") and the models the
// user can switch to ("/api/models").
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ShellPolicy/Json.h"

namespace nimbal {

struct EngineSnapshot {
    enum class Phase { idle, loading, ready, error };

    struct Model {
        std::string id;
        std::optional<std::string> name = std::nullopt;
        std::optional<std::string> quant = std::nullopt;
        // "remote", "host", or anything else for this machine.
        std::optional<std::string> backend = std::nullopt;

        bool operator==(const Model&) const = default;
        static Decoded<Model> decode(const nlohmann::json& json);
    };

    struct Drafters {
        struct Loaded {
            std::optional<std::string> engine = std::nullopt;
            std::optional<std::string> state = std::nullopt;
            // Speed-up as a fraction: 0.2 is 20 percent.
            std::optional<double> gain = std::nullopt;
            std::optional<double> download = std::nullopt;
            std::optional<double> received = std::nullopt;
            std::optional<double> total = std::nullopt;

            bool operator==(const Loaded&) const = default;
            static Decoded<Loaded> decode(const nlohmann::json& json);
        };

        struct Job {
            std::optional<bool> active = std::nullopt;
            std::optional<std::string> id = std::nullopt;
            std::optional<double> received = std::nullopt;
            std::optional<double> total = std::nullopt;
            std::optional<std::string> waiting = std::nullopt;

            bool operator==(const Job&) const = default;
            static Decoded<Job> decode(const nlohmann::json& json);
        };

        std::optional<Loaded> loaded = std::nullopt;
        std::optional<Job> job = std::nullopt;

        bool operator==(const Drafters&) const = default;
        static Decoded<Drafters> decode(const nlohmann::json& json);
    };

    Phase status;
    std::optional<std::string> message = std::nullopt;
    std::optional<double> percent = std::nullopt;
    std::optional<Model> model = std::nullopt;
    std::optional<bool> generating = std::nullopt;
    std::optional<Drafters> drafters = std::nullopt;

    bool operator==(const EngineSnapshot&) const = default;

    // Tolerant: only a non-object fails; a member that does not decode is dropped on its own
    // ("status" falls back to idle).
    static Decoded<EngineSnapshot> decode(const nlohmann::json& json);
};

// The JSON spelling of a phase, and back (exact letter case; nullopt for anything else).
std::string_view rawValue(EngineSnapshot::Phase phase);
std::optional<EngineSnapshot::Phase> phaseFromRawValue(std::string_view text);

struct ListedModel {
    std::string id;
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> quant = std::nullopt;
    std::optional<std::string> backend = std::nullopt;
    // For backend "host": the machine it runs on.
    std::optional<std::string> hostName = std::nullopt;
    // Such a model is never offered in the switch rows.
    std::optional<bool> needsKey = std::nullopt;

    bool operator==(const ListedModel&) const = default;
    static Decoded<ListedModel> decode(const nlohmann::json& json);
};

struct ModelList {
    std::vector<ListedModel> models;

    bool operator==(const ModelList&) const = default;
    // One element that fails loses the whole list.
    static Decoded<ModelList> decode(const nlohmann::json& json);
};

}  // namespace nimbal

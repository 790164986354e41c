#pragma once
// The benches' host: host.js on the node in PATH, with the live state the tray item reads,
// started and its handshake awaited.
#include <glib.h>

#include <memory>
#include <optional>
#include <string>

#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/BackendEnvironment.h"
#include "StudioShell/Backend/LiveState.h"

namespace nimbal::bench {

struct BenchHost {
    std::shared_ptr<Backend> backend;
    std::shared_ptr<LiveState> live;
};

// Absent when node is not found or the host did not start.
inline std::optional<BenchHost> startBenchHost(const std::string& host) {
    gchar* node = g_find_program_in_path("node");
    if (!node) return std::nullopt;
    const std::string nodePath = node;
    g_free(node);
    Backend::Options options;
    options.plan = [host, nodePath]() -> Expected<Backend::LaunchPlan, BackendError> {
        return Backend::LaunchPlan{nodePath, {host}, "/", processEnvironment()};
    };
    BenchHost out{std::make_shared<Backend>(options), std::make_shared<LiveState>()};
    out.live->setBackend(out.backend);
    std::optional<bool> started;
    out.backend->start([&](Backend::StartResult r) { started = r.hasValue(); });
    while (!started) g_main_context_iteration(nullptr, TRUE);
    if (!*started) return std::nullopt;
    return out;
}

}  // namespace nimbal::bench

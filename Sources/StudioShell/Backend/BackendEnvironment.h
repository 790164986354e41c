#pragma once
// What the backend host runs with: the bundled tools, the Node.js search and the host's
// environment. Each rule has a form that takes its inputs explicitly; the short forms use
// Bundle::main() and this process's environment.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/platform/ProcessEnvironment.h"

namespace nimbal::BackendEnvironment {

using nimbal::Environment;

// <resources>/bin/<tool> when it is an executable file.
std::optional<std::filesystem::path> bundled(const std::string& tool, const Bundle& bundle);
std::optional<std::filesystem::path> bundled(const std::string& tool);

// What findNode tries after the bundle and NIMBAL_NODE: where a local build and the package
// manager put it.
struct NodeSearch {
    std::vector<std::filesystem::path> fixedPaths = {"/usr/local/bin/node", "/usr/bin/node"};
    std::string loginShell = "/bin/sh";
    double probeTimeoutSeconds = 5;
};

// Asks `shell -lic "command -v node"` and takes the last non-empty line, trimmed, when it
// is an absolute path to an executable file.
std::optional<std::filesystem::path> probeLoginShell(const std::string& shell,
                                                     double timeoutSeconds);

// First match: bundled "node", NIMBAL_NODE, the fixed paths, the login-shell probe.
std::optional<std::filesystem::path> findNode(const Environment& env, const Bundle& bundle,
                                              const NodeSearch& search);
std::optional<std::filesystem::path> findNode();

// The host's environment: `env` with PATH extended (/usr/local/bin and ~/.local/bin in front,
// those not already there), LLAMA_SERVER and NIMBAL_BUILD filled in
// when unset, and NIMBAL_GENERATING_LINES=1.
Environment hostEnvironment(Environment env, const Bundle& bundle, const std::string& home);
Environment hostEnvironment();

}  // namespace nimbal::BackendEnvironment

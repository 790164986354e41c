#pragma once
// The application root: the folder that holds the host (host.js), its product.json and the
// page's files.
#include <filesystem>
#include <optional>

#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/platform/ProcessEnvironment.h"

namespace nimbal {

// NIMBAL_ROOT when it holds "host.js", else <resources>/app when that does; else absent.
std::optional<std::filesystem::path> appRoot(const Environment& env, const Bundle& bundle);
// The same for this process's environment and the main bundle.
std::optional<std::filesystem::path> appRoot();

}  // namespace nimbal

#pragma once
// The application's own defaults domain, named after the application identifier.
#include <memory>

#include "StudioShell/platform/DefaultsStore.h"

namespace nimbal {

// One store for the process, made on first use (main thread).
std::shared_ptr<DefaultsStore> standardDefaults();

}  // namespace nimbal

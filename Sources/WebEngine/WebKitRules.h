#pragma once
// Content rule lists compiled by the engine's filter store.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "StudioShell/Window/StudioWebView.h"

namespace nimbal {

void compileRules(const std::filesystem::path& storeDir, const std::string& identifier,
                  const std::string& source, StudioWebView::RulesCallback done);
// The engine's list inside a compiled one (null for none).
WebKitUserContentFilter* filterOf(const StudioWebView::RulesPtr& rules);

}  // namespace nimbal

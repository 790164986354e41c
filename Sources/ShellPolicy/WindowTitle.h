#pragma once
// The main window's title, which a screen reader reads as the window's name: the product's
// name, with the loaded model's name in front while one is ready (or generating).
#include <optional>
#include <string>
#include <string_view>

#include "ShellPolicy/EngineSnapshot.h"
#include "ShellPolicy/StatusSummary.h"

namespace nimbal::WindowTitle {

// "<model> — <app>" while a model is ready, its name as the status item shows it (a model on
// another machine by its name alone); else `app`, the model loading or failed included, as the
// status item says those.
std::string text(std::string_view app, const std::optional<EngineSnapshot>& e,
                 const StatusSummary::ShortName& shortName);

}  // namespace nimbal::WindowTitle

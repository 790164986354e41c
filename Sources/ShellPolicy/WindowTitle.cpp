#include "ShellPolicy/WindowTitle.h"

namespace nimbal::WindowTitle {

std::string text(std::string_view app, const std::optional<EngineSnapshot>& e,
                 const StatusSummary::ShortName& shortName) {
    if (!e || e->status != EngineSnapshot::Phase::ready) return std::string(app);
    auto name = StatusSummary::modelName(e, shortName);
    if (!name || name->empty()) return std::string(app);
    // The desktop's convention: the document first, then the application, an em dash between.
    return *name + " \u2014 " + std::string(app);
}

}  // namespace nimbal::WindowTitle

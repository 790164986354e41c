#pragma once
// What a double click on the page's title bar does, from the desktop's own title-bar setting.
#include <optional>
#include <string_view>

namespace nimbal::TitlebarClick {

enum class Action { maximize, minimize, none };

// GTK's "gtk-titlebar-double-click": "minimize" minimises, "none" does nothing, and
// "toggle-maximize", any other value or no setting at all maximises (or restores).
Action forSetting(std::optional<std::string_view> setting);

}  // namespace nimbal::TitlebarClick

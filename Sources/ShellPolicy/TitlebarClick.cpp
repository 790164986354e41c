/*
 * Matches the setting exactly, case included; an absent one equals neither literal and falls
 * through to maximise.
 */
#include "ShellPolicy/TitlebarClick.h"

namespace nimbal::TitlebarClick {

Action forSetting(std::optional<std::string_view> setting) {
    if (setting == "minimize") return Action::minimize;
    if (setting == "none") return Action::none;
    return Action::maximize;
}

}  // namespace nimbal::TitlebarClick

#pragma once
// The few user-visible texts that name a desktop's own tools, settings or folders.
// Each keeps the original wording beside the Linux wording; the build picks Linux.
#include <string>

namespace nimbal {

enum class Desktop { mac, linux };

// The desktop this build runs on.
inline constexpr Desktop kThisDesktop = Desktop::linux;

namespace PlatformTexts {

std::string noNode(const std::string& name, Desktop d = kThisDesktop);
std::string noAppRoot(Desktop d = kThisDesktop);
// The detail of the fatal sheet when the launch content rules cannot be compiled.
std::string rulesFailed(const std::string& description, Desktop d = kThisDesktop);
std::string hotkeyReserved(const std::string& app, Desktop d = kThisDesktop);
std::string hotkeyRefused(const std::string& label, const std::string& status,
                          Desktop d = kThisDesktop);
std::string loginNeedsApproval(const std::string& name, Desktop d = kThisDesktop);
std::string loginFailed(const std::string& description, Desktop d = kThisDesktop);
// The drafters' detail when the engine cannot get them: what the user can do to update it.
std::string draftersUnsupported(Desktop d = kThisDesktop);
// The name the page's `window.nimbal.platform` reports.
std::string platformName(Desktop d = kThisDesktop);

}  // namespace PlatformTexts
}  // namespace nimbal

#pragma once
// The few user-visible texts that name a desktop's own tools, settings or folders. Their
// words are data, one table per desktop: the original wording is kept beside the Linux one,
// and the shell speaks Linux.
#include <string>
#include <string_view>

namespace nimbal::PlatformTexts {

// One desktop's words for each text, around what the text names.
struct Wording {
    std::string_view noNodeAfterName;
    std::string_view noAppRoot;
    std::string_view rulesFailedBefore;
    std::string_view hotkeyReservedBefore;
    std::string_view hotkeyRefusedBefore;
    std::string_view loginNeedsApprovalAfter;
    std::string_view loginFailedBefore;
    std::string_view draftersUnsupported;
};

extern const Wording macWording;
extern const Wording linuxWording;

std::string noNode(const std::string& name, const Wording& w = linuxWording);
std::string noAppRoot(const Wording& w = linuxWording);
// The detail of the fatal sheet when the launch content rules cannot be compiled.
std::string rulesFailed(const std::string& description, const Wording& w = linuxWording);
std::string hotkeyReserved(const std::string& app, const Wording& w = linuxWording);
std::string hotkeyRefused(const std::string& label, const std::string& status,
                          const Wording& w = linuxWording);
std::string loginNeedsApproval(const std::string& name, const Wording& w = linuxWording);
std::string loginFailed(const std::string& description, const Wording& w = linuxWording);
// The drafters' detail when the engine cannot get them: what the user can do to update it.
std::string draftersUnsupported(const Wording& w = linuxWording);
// The name the page's `window.nimbal.platform` reports.
std::string platformName();

}  // namespace nimbal::PlatformTexts

#include "StudioShell/Window/StudioWebView.h"

#include <cstdlib>
#include <cstring>

#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Window/WebEngine.h"
#include "StudioShell/platform/PrivateFolder.h"
#include "StudioShell/platform/SystemLog.h"
#include "StudioShell/platform/XdgFolders.h"

namespace nimbal {

bool StudioWebView::inspectable(std::optional<bool> defaultsValue, const char* inspectEnv) {
    // The stored choice, when there is one, wins over the environment.
    if (defaultsValue) return *defaultsValue;
    return inspectEnv && std::strcmp(inspectEnv, "1") == 0;
}

StudioWebView::Options StudioWebView::defaultOptions(std::optional<bool> inspectableDefault) {
    const std::string id = Bundle::applicationId();
    Options options;
    options.websiteDataDir = Xdg::dataHome() / id / "WebsiteData";
    options.cacheDir = Xdg::cacheHome() / id / "WebCache";
    options.inspectable = inspectable(inspectableDefault, std::getenv("NIMBAL_INSPECT"));
    return options;
}

std::shared_ptr<StudioWebView> StudioWebView::make(const Options& options) {
    auto engine = WebEngine::load();
    if (!engine) {
        SystemLog::write("[shell] could not load the web engine: " + engine.error());
        return nullptr;
    }
    // The engine would make them readable by every local user; the page's data is its own.
    for (const auto& folder : {options.websiteDataDir, options.cacheDir})
        if (auto error = makePrivateFolder(folder))
            SystemLog::write("[shell] could not make a folder private: " + *error);
    return engine.value()->makeWebView(options);
}

}  // namespace nimbal

#pragma once
// Pieces of a test that launches the whole shell on the launch fixture host and talks to its
// page: the host's plan, awaiting a promise in the page, and the orderly end.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "StudioShell/App/AppDelegate.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Window/StudioWebView.h"
#include "StudioShell/platform/Alerts.h"
#include "Support/TestSupport.h"

namespace nimbal::test {

// The launch fixture host, with the given extra environment.
inline Expected<Backend::LaunchPlan, BackendError> launchFixturePlan(
    std::map<std::string, std::string> environment = {}) {
    Backend::LaunchPlan plan;
    plan.executable = nodePath();
    plan.arguments = {std::string(NIMBAL_FIXTURES_DIR) + "/launch/host.js"};
    plan.workingDirectory = std::string(NIMBAL_FIXTURES_DIR) + "/launch";
    plan.environment = std::move(environment);
    plan.environment["PATH"] = "/usr/bin:/bin";
    plan.environment["HOME"] = getenv("HOME");
    return plan;
}

// A delegate over `defaults` on the launch fixture host, launched; `quit` is called where it
// would end the application.
inline std::shared_ptr<AppDelegate> launchOnFixtureHost(std::shared_ptr<DefaultsStore> defaults,
                                                        std::function<void()> quit) {
    AppDelegate::Options options;
    options.defaults = std::move(defaults);
    options.quitForTesting = std::move(quit);
    options.backend.plan = [] { return launchFixturePlan(); };
    auto delegate = AppDelegate::make(std::move(options));
    delegate->applicationDidFinishLaunching();
    return delegate;
}

// Awaits `expression` in the page; its value, or {"rejected": message}.
inline nlohmann::json awaitInPage(StudioWebView& view, const std::string& expression) {
    std::optional<StudioWebView::EvalResult> result;
    view.callAsyncFunction("try { return await (" + expression +
                               "); } catch (e) { return { rejected: String(e && e.message) }; }",
                           [&](StudioWebView::EvalResult r) { result = std::move(r); });
    if (!runMainLoopUntil([&] { return result.has_value(); }, std::chrono::seconds(10)))
        return {{"rejected", "no answer in time"}};
    if (!result->hasValue()) return {{"rejected", "script failed: " + result->error()}};
    return result->value();
}

// Stops a launched shell's host and undoes the hooks a launch test sets.
inline void endLaunchedShell(const std::shared_ptr<AppDelegate>& delegate) {
    Alerts::setTestHook(nullptr);
    if (delegate && delegate->backend()->isRunning()) {
        delegate->terminate();
        runMainLoopUntil([&] { return !delegate->backend()->isRunning(); },
                         std::chrono::seconds(10));
    }
    Bundle::overrideMain(std::nullopt);
}

}  // namespace nimbal::test

#pragma once
// Keeps the page on this computer: compiled content rules that block every load but loopback
// and in-page ones (narrowed to the backend's port once it is known), and a navigation policy
// that lets the view go only to the application's own page and hands clicked links to the
// desktop's default handler.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "StudioShell/Window/StudioWebView.h"

namespace nimbal {

class PageConfinement : public std::enable_shared_from_this<PageConfinement> {
public:
    using BackendPort = std::function<std::optional<std::int64_t>()>;
    using OpenExternally = std::function<void(const std::string& uri)>;
    using Failure = std::function<void(const std::string& message, const std::string& detail)>;

    // <cache home>/<bundle id>/ContentRules.
    static std::filesystem::path defaultStoreDir();

    // Watches the view's navigation and new-window requests from now on. `backendPort`
    // answers the backend's current port (absent when it has none); links go to
    // `openExternally` (the desktop's default handler unless a caller replaces it).
    static std::shared_ptr<PageConfinement> make(const std::shared_ptr<StudioWebView>& view,
                                                 BackendPort backendPort,
                                                 std::filesystem::path storeDir = defaultStoreDir(),
                                                 OpenExternally openExternally = nullptr);
    ~PageConfinement();
    PageConfinement(const PageConfinement&) = delete;
    PageConfinement& operator=(const PageConfinement&) = delete;

    // Compiles and installs the launch list, and only then calls `then`. When it cannot be
    // compiled, `then` is never called and `onFailure` gets the sheet's texts.
    void compileRules(std::function<void()> then, Failure onFailure);
    // Replaces the installed list with one that admits only the application's origin on
    // `port`, and only then calls `then`. On a failure the failure is logged, the launch list
    // goes back in place of any earlier port's list, `then` is never called and `onFailure`
    // gets the sheet's texts: the page must not run under a list that is not its port's.
    void narrowRules(std::int64_t port, std::function<void()> then, Failure onFailure);

    // The port the installed list is narrowed to; absent while no narrowing has succeeded
    // since the last failure.
    std::optional<std::int64_t> narrowedPort() const { return narrowedPort_; }

    // Whether an address is the application's own (in-page schemes, or its loopback page on
    // the backend's current port).
    bool isAppURL(const std::string& uri) const;

    // The list currently installed, or null before the first one is.
    const StudioWebView::RulesPtr& installed() const { return installed_; }

    // Test-only: compiles this text instead of the launch list, to reach the failure path.
    void useLaunchRulesForTesting(std::string text) { launchRulesOverride_ = std::move(text); }
    // Test-only: compiles what this gives for the port instead of the narrowed list.
    void useNarrowedRulesForTesting(std::function<std::string(std::int64_t port)> rules) {
        narrowedRulesOverride_ = std::move(rules);
    }

private:
    PageConfinement() = default;
    using Compiled =
        std::function<void(PageConfinement&, Expected<StudioWebView::RulesPtr, std::string>)>;
    // Compiles in this confinement's store; `done` runs only while this object lives.
    void compile(std::string_view identifier, const std::string& source, Compiled done);
    void install(const StudioWebView::RulesPtr& rules, bool replace);
    bool allows(const StudioWebView::Navigation& navigation);

    std::weak_ptr<StudioWebView> view_;
    BackendPort backendPort_;
    OpenExternally openExternally_;
    std::filesystem::path storeDir_;
    StudioWebView::RulesPtr installed_;
    // The launch list, kept to fall back on when a narrowing fails.
    StudioWebView::RulesPtr launch_;
    std::optional<std::int64_t> narrowedPort_;
    std::optional<std::string> launchRulesOverride_;
    std::function<std::string(std::int64_t)> narrowedRulesOverride_;
};

}  // namespace nimbal

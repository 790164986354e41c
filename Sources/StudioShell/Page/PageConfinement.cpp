/*
 * Confines a web view in two ways: a navigation callback judges each request as it comes, and
 * compiled rule lists are installed on the view. The callback is set when the object is made,
 * while rules arrive later through compileRules and then narrowRules. Both go through one compile
 * step and differ in what they do with the result. The launch list must be in place before
 * narrowing starts, since a failed narrowing falls back on it. The view is held weakly, so this
 * object never keeps it alive.
 */
#include "StudioShell/Page/PageConfinement.h"

#include <cstdlib>

#include "ShellPolicy/PagePolicy.h"
#include "ShellPolicy/PlatformTexts.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/platform/Desktop.h"
#include "StudioShell/platform/SystemLog.h"
#include "StudioShell/platform/XdgFolders.h"

namespace nimbal {

namespace fs = std::filesystem;

fs::path PageConfinement::defaultStoreDir() {
    return Xdg::cacheHome() / Bundle::applicationId() / "ContentRules";
}

std::shared_ptr<PageConfinement> PageConfinement::make(const std::shared_ptr<StudioWebView>& view,
                                                       BackendPort backendPort, fs::path storeDir,
                                                       OpenExternally openExternally) {
    // The constructor is private, so std::make_shared cannot be used here. The object must still
    // be owned by a shared_ptr, because compile() relies on weak_from_this().
    std::shared_ptr<PageConfinement> out(new PageConfinement());
    out->view_ = view;
    out->backendPort_ = std::move(backendPort);
    // An empty callback is replaced here, so allows() can call openExternally_ without testing it.
    out->openExternally_ = openExternally ? std::move(openExternally) : [](const std::string& uri) {
        DesktopServices::openURI(uri);
    };
    out->storeDir_ = std::move(storeDir);
    // The policy takes `this`; this object takes it back when it goes, so it never outlives it.
    view->setNavigationPolicy(
        [raw = out.get()](const StudioWebView::Navigation& n) { return raw->allows(n); });
    return out;
}

PageConfinement::~PageConfinement() {
    if (auto view = view_.lock()) view->setNavigationPolicy(nullptr);
}

bool PageConfinement::isAppURL(const std::string& uri) const {
    // The port is asked for on each call, so a backend that moves to another port is recognised
    // without setting the policy again. Without a callback the port counts as absent.
    return PagePolicy::isAppURL(uri, backendPort_ ? backendPort_() : std::nullopt);
}

bool PageConfinement::allows(const StudioWebView::Navigation& navigation) {
    if (navigation.uri.empty()) return false;
    const bool app = isAppURL(navigation.uri);
    // The application's page passes only in the existing view. If it asks for a new window, this
    // test fails and so does the next, which needs a foreign address, so the request is refused
    // and nothing opens outside.
    if (!navigation.newWindow && app) return true;
    // A new window is never made, not even for the application itself.
    if (!app && navigation.userClicked &&
        PagePolicy::opensExternally(PagePolicy::schemeOf(navigation.uri)))
        openExternally_(navigation.uri);
    return false;
}

// Only the launch list comes with `replace` false; narrowing and its fallback pass true.
// installed_ changes only when the view still exists.
void PageConfinement::install(const StudioWebView::RulesPtr& rules, bool replace) {
    auto view = view_.lock();
    if (!view) return;
    view->useRules(rules, replace);
    installed_ = rules;
}

void PageConfinement::compile(std::string_view identifier, const std::string& source,
                              Compiled done) {
    auto view = view_.lock();
    if (!view) return;
    // The callback holds a weak pointer, so a pending compilation does not prolong this object's
    // life. Once locked, the object stays alive until `done` returns, even if `then` drops the
    // last other owner.
    view->compileRules(storeDir_, std::string(identifier), source,
                       [weak = weak_from_this(), done = std::move(done)](
                           Expected<StudioWebView::RulesPtr, std::string> rules) {
                           if (auto self = weak.lock()) done(*self, std::move(rules));
                       });
}

void PageConfinement::compileRules(std::function<void()> then, Failure onFailure) {
    const std::string& source =
        launchRulesOverride_ ? *launchRulesOverride_ : PagePolicy::launchRules();
    compile(PagePolicy::launchRulesIdentifier, source,
            [then = std::move(then), onFailure = std::move(onFailure)](
                PageConfinement& self, Expected<StudioWebView::RulesPtr, std::string> rules) {
                if (!rules) {
                    if (onFailure)
                        onFailure(Product::name() + " could not protect its window.",
                                  PlatformTexts::rulesFailed(rules.error()));
                    return;
                }
                self.install(rules.value(), false);
                // Kept before `then` runs, so a narrowing started from there already has its
                // fallback.
                self.launch_ = rules.value();
                if (then) then();
            });
}

void PageConfinement::narrowRules(std::int64_t port, std::function<void()> then,
                                  Failure onFailure) {
    const std::string source =
        narrowedRulesOverride_ ? narrowedRulesOverride_(port) : PagePolicy::contentRules(port);
    // Whatever was narrowed before no longer holds once the backend has a new port.
    narrowedPort_.reset();
    compile(PagePolicy::appPortRulesIdentifier, source,
            [port, then = std::move(then), onFailure = std::move(onFailure)](
                PageConfinement& self, Expected<StudioWebView::RulesPtr, std::string> rules) {
                if (rules) {
                    self.install(rules.value(), true);
                    // Set after the install and before `then`, which can therefore read the new
                    // port from narrowedPort().
                    self.narrowedPort_ = port;
                    if (then) then();
                    return;
                }
                SystemLog::write("[shell] could not narrow the page's rules to port " +
                                 std::to_string(port) + ": " + rules.error());
                // An earlier port's list would admit whatever listens there now.
                if (self.launch_) self.install(self.launch_, true);
                if (onFailure)
                    onFailure(Product::name() + " could not protect its window.",
                              PlatformTexts::rulesFailed(rules.error()));
            });
}

}  // namespace nimbal

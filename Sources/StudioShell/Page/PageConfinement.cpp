/*
 * Limits what a web view can load and where it can go, by two routes that work side by side.
 * Signal handlers connected in make() judge navigation and new-window requests as they come.
 * Content filter lists are compiled asynchronously through a WebKit filter store, and install()
 * puts the result on the view's content manager. A compile that ends after the confinement is gone
 * reports to nobody.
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

namespace {

// Lives for one compile; holds the confinement only weakly.
struct PendingCompile {
    std::weak_ptr<PageConfinement> owner;
    std::function<void(PageConfinement&, PageConfinement::FilterPtr, std::string)> done;
};

// Takes ownership of `pending`, which the completion callback frees, so `done` runs at most once.
// `source` may go as soon as this returns, because g_bytes_new copies the text.
void compile(WebKitUserContentFilterStore* store, std::string_view identifier,
             const std::string& source, PendingCompile* pending) {
    GBytes* bytes = g_bytes_new(source.data(), source.size());
    webkit_user_content_filter_store_save(
        store, std::string(identifier).c_str(), bytes, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PendingCompile> pending(static_cast<PendingCompile*>(data));
            GError* error = nullptr;
            auto filter = PageConfinement::FilterPtr(webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error));
            std::string description;
            // A null filter is how `done` learns of a failure; the description then has some text
            // in every case, since an empty GError message becomes "unknown error".
            if (!filter)
                description = error && error->message[0] ? error->message : "unknown error";
            g_clear_error(&error);
            if (auto owner = pending->owner.lock())
                pending->done(*owner, std::move(filter), std::move(description));
        },
        pending);
    g_bytes_unref(bytes);
}

}  // namespace

fs::path PageConfinement::defaultStoreDir() {
    return Xdg::cacheHome() / Bundle::applicationId() / "ContentRules";
}

std::shared_ptr<PageConfinement> PageConfinement::make(const std::shared_ptr<StudioWebView>& view,
                                                       BackendPort backendPort, fs::path storeDir,
                                                       OpenExternally openExternally) {
    // Held by a shared_ptr from the start, since weak_from_this() in the compile methods would
    // give an empty pointer otherwise. The private constructor rules out std::make_shared.
    std::shared_ptr<PageConfinement> out(new PageConfinement());
    out->view_ = view;
    out->backendPort_ = std::move(backendPort);
    out->openExternally_ = openExternally ? std::move(openExternally) : [](const std::string& uri) {
        DesktopServices::openURI(uri);
    };
    out->store_ = GObjectPtr<WebKitUserContentFilterStore>::adopt(
        webkit_user_content_filter_store_new(storeDir.c_str()));
    // Connected last, when the members decide() reads are filled in.
    out->watch(view->view());
    return out;
}

PageConfinement::~PageConfinement() {
    signals_.clear();
}

void PageConfinement::watch(WebKitWebView* view) {
    // The handlers take `this`; the connections go with this object, so they never outlive it.
    auto decide = +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer self) -> gboolean {
        return static_cast<PageConfinement*>(self)->decide(decision, type);
    };
    gulong id = g_signal_connect(view, "decide-policy", G_CALLBACK(decide), this);
    signals_.emplace_back(view, id);
    // No second view, ever: the new-window decision has already handed links on.
    auto create =
        +[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; };
    id = g_signal_connect(view, "create", G_CALLBACK(create), nullptr);
    signals_.emplace_back(view, id);
}

// Asks for the port on each call, so a backend that moves from 4000 to 4100 changes the answer
// without anything being updated here.
bool PageConfinement::isAppURL(const std::string& uri) const {
    return PagePolicy::isAppURL(uri, backendPort_ ? backendPort_() : std::nullopt);
}

// TRUE tells WebKit the decision is settled here, FALSE leaves it to WebKit. Only a same-view
// navigation to the application's own address is let through. A clicked foreign link is refused in
// the view and goes to openExternally_ when its scheme allows; an application link that asks for a
// new window is refused and goes nowhere.
gboolean PageConfinement::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;  // responses: the engine's default
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
    // A request without an address cannot be judged, so it is refused rather than left to the
    // engine.
    if (!raw || !*raw) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    const std::string uri = raw;
    const bool app = isAppURL(uri);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && app) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // A new window is never made, not even for the application itself.
    webkit_policy_decision_ignore(decision);
    // A same-view navigation counts as the user's only when WebKit reports a link click, so
    // reloads and form submissions do not start another program. For a new window any user gesture
    // counts, which includes a script opening one during a click.
    const bool userClicked = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                                 ? webkit_navigation_action_get_navigation_type(action) ==
                                       WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
                                 : webkit_navigation_action_is_user_gesture(action);
    if (!app && userClicked && PagePolicy::opensExternally(PagePolicy::schemeOf(uri)))
        openExternally_(uri);
    return TRUE;
}

// `replace` clears every filter on the view's content manager, not just those added here. With the
// view gone nothing changes, `installed_` included.
void PageConfinement::install(WebKitUserContentFilter* filter, bool replace) {
    auto view = view_.lock();
    if (!view) return;
    if (replace) webkit_user_content_manager_remove_all_filters(view->contentManager());
    webkit_user_content_manager_add_filter(view->contentManager(), filter);
    // Takes a reference of its own, so launch_ and installed_ can hold the same list. It is taken
    // before the old one is released, which keeps the count above zero when the current list is
    // installed again.
    installed_.reset(webkit_user_content_filter_ref(filter));
}

void PageConfinement::compileRules(std::function<void()> then, Failure onFailure) {
    const std::string& source =
        launchRulesOverride_ ? *launchRulesOverride_ : PagePolicy::launchRules();
    compile(store_.get(), PagePolicy::launchRulesIdentifier, source,
            new PendingCompile{
                weak_from_this(), [then = std::move(then), onFailure = std::move(onFailure)](
                                      PageConfinement& self, PageConfinement::FilterPtr filter,
                                      std::string description) {
                    if (!filter) {
                        if (onFailure)
                            onFailure(Product::name() + " could not protect its window.",
                                      PlatformTexts::rulesFailed(description));
                        return;
                    }
                    self.install(filter.get(), false);
                    // Moved only once install() has borrowed the pointer; `then` comes last, when
                    // the fallback list is in place too.
                    self.launch_ = std::move(filter);
                    if (then) then();
                }});
}

// Until the compile ends, narrowedPort() is absent although the earlier list is still installed.
// Going from 4000 to 4100 it reads 4000, then nothing, then 4100 on success, or stays absent on
// failure.
void PageConfinement::narrowRules(std::int64_t port, std::function<void()> then,
                                  Failure onFailure) {
    const std::string source =
        narrowedRulesOverride_ ? narrowedRulesOverride_(port) : PagePolicy::contentRules(port);
    // Whatever was narrowed before no longer holds once the backend has a new port.
    narrowedPort_.reset();
    compile(store_.get(), PagePolicy::appPortRulesIdentifier, source,
            new PendingCompile{
                weak_from_this(), [port, then = std::move(then), onFailure = std::move(onFailure)](
                                      PageConfinement& self, PageConfinement::FilterPtr filter,
                                      std::string description) {
                    if (filter) {
                        self.install(filter.get(), true);
                        self.narrowedPort_ = port;
                        if (then) then();
                        return;
                    }
                    SystemLog::write("[shell] could not narrow the page's rules to port " +
                                     std::to_string(port) + ": " + description);
                    // An earlier port's list would admit whatever listens there now.
                    if (self.launch_) self.install(self.launch_.get(), true);
                    if (onFailure)
                        onFailure(Product::name() + " could not protect its window.",
                                  PlatformTexts::rulesFailed(description));
                }});
}

}  // namespace nimbal

#include "StudioShell/Window/StudioWebView.h"

#include <cstdlib>
#include <cstring>

#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/platform/PrivateFolder.h"
#include "StudioShell/platform/SystemLog.h"
#include "StudioShell/platform/XdgFolders.h"

namespace nimbal {

namespace fs = std::filesystem;

namespace {

// Under /dev/null no folder can be made: the engine's disk cache never opens.
constexpr const char* kNoDiskCache = "/dev/null/WebKitCache";

// Owned by the async call until it completes; never touches the view's owner.
struct PendingEval {
    StudioWebView::EvalCallback callback;
    bool async = false;
};

nlohmann::json toJson(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return nullptr;
    char* text = jsc_value_to_json(value, 0);
    // Values without a JSON form (functions, symbols, cycles) answer null.
    if (JSCContext* context = jsc_value_get_context(value)) jsc_context_clear_exception(context);
    if (!text) return nullptr;
    nlohmann::json out = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    return out.is_discarded() ? nlohmann::json(nullptr) : out;
}

void finishEval(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingEval*>(data);
    GError* error = nullptr;
    JSCValue* value = pending->async ? webkit_web_view_call_async_javascript_function_finish(
                                           WEBKIT_WEB_VIEW(source), result, &error)
                                     : webkit_web_view_evaluate_javascript_finish(
                                           WEBKIT_WEB_VIEW(source), result, &error);
    auto callback = std::move(pending->callback);
    delete pending;
    if (!value) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        if (callback) callback(unexpected(std::move(message)));
        return;
    }
    nlohmann::json json = toJson(value);
    g_object_unref(value);
    if (callback) callback(std::move(json));
}

}  // namespace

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
    std::shared_ptr<StudioWebView> out(new StudioWebView());
    out->build(options);
    return out;
}

void StudioWebView::build(const Options& options) {
    // The engine would make them readable by every local user; the page's data is its own.
    for (const auto& folder : {options.websiteDataDir, options.cacheDir})
        if (auto error = makePrivateFolder(folder))
            SystemLog::write("[shell] could not make a folder private: " + *error);
    content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // No disk cache: the page's address carries the session, and the engine's disk cache
    // files what a page loaded under that address (its subresources) even when the page itself
    // is not stored. Its folder is one that can never be made, so the engine runs without one.
    dataManager_ = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", options.websiteDataDir.c_str(), "base-cache-directory",
        options.cacheDir.c_str(), "disk-cache-directory", kNoDiskCache, nullptr));
    context_ = GObjectPtr<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(dataManager_.get()));
    // The memory cache stays on: without it ("document viewer") every module the page preloads
    // and every script the parser finds ahead is fetched a second time when it is used.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, options.inspectable);
    // One page: a document kept for going back (the placeholder) would only hold memory.
    webkit_settings_set_enable_page_cache(settings, FALSE);

    view_ = GObjectPtr<WebKitWebView>::retain(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                     content_.get(), "settings", settings, nullptr)));
    g_object_unref(settings);
    webkit_web_view_set_zoom_level(view_.get(), 1.0);

    auto connect = [this](const char* signal, auto* handler) {
        gulong id = g_signal_connect_data(view_.get(), signal, reinterpret_cast<GCallback>(handler),
                                          this, nullptr, GConnectFlags(0));
        signals_.emplace_back(view_.get(), id);
    };

    // Runs before the view's own handler and returns FALSE, so the press still reaches it.
    connect("button-press-event",
            (+[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                if (event->button == GDK_BUTTON_SECONDARY && event->type == GDK_BUTTON_PRESS)
                    static_cast<StudioWebView*>(self)->lastSecondaryPress_.reset(
                        gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
                if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
                int clicks = event->type == GDK_2BUTTON_PRESS   ? 2
                             : event->type == GDK_3BUTTON_PRESS ? 3
                                                                : 1;
                static_cast<StudioWebView*>(self)->lastMouseDown_ =
                    MouseDown{event->x,    event->y,      event->x_root, event->y_root,
                              event->time, event->button, clicks};
                return FALSE;
            }));
    // The view's own drag-motion handler claims the motion (returns TRUE), which would stop
    // an after-handler from ever running; so this one runs first and returns FALSE, leaving
    // the engine's drop handling exactly as it was. GTK 3 reports entering as a motion.
    connect("drag-motion",
            (+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) -> gboolean {
                static_cast<StudioWebView*>(self)->lastDragAt_ = std::chrono::system_clock::now();
                return FALSE;
            }));
    // Pinch gestures would magnify the page; the page gets no pinch events from the engine,
    // so dropping them here takes nothing from it.
    connect("event", (+[](GtkWidget*, GdkEvent* event, gpointer) -> gboolean {
                return event->type == GDK_TOUCHPAD_PINCH;
            }));
    connect("load-changed", (+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                auto* self = static_cast<StudioWebView*>(data);
                switch (event) {
                    case WEBKIT_LOAD_STARTED:
                        self->awaitingStart_ = false;
                        self->committed_ = false;
                        self->failed_ = false;
                        self->failure_.clear();
                        break;
                    case WEBKIT_LOAD_COMMITTED:
                        // The older page's commit says nothing about the load asked for.
                        if (self->awaitingStart_) break;
                        self->committed_ = true;
                        self->cancelLoadTimer();
                        break;
                    case WEBKIT_LOAD_FINISHED: {
                        // Until the load asked for has started, an end is the older page's,
                        // while the view's address is already the new one.
                        const bool superseded = self->awaitingStart_;
                        if (!superseded) self->cancelLoadTimer();
                        const char* uri = webkit_web_view_get_uri(view);
                        LoadEnd end{uri ? uri : "", self->failed_, self->failure_, superseded};
                        self->failed_ = false;
                        if (self->onLoadEnded_) self->onLoadEnded_(end);
                        break;
                    }
                    default:
                        break;
                }
            }));
    // A failed load keeps whatever was shown before: no engine error page.
    connect("load-failed", (+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                gpointer data) -> gboolean {
                auto* self = static_cast<StudioWebView*>(data);
                self->failed_ = true;
                self->failure_ = error ? error->message : "unknown error";
                return TRUE;
            }));
    connect("web-process-terminated",
            (+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                auto* self = static_cast<StudioWebView*>(data);
                if (self->onTerminated_) self->onTerminated_();
            }));
}

StudioWebView::~StudioWebView() {
    signals_.clear();
    cancelLoadTimer();
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
}

void StudioWebView::cancelLoadTimer() {
    if (loadTimer_) g_source_remove(loadTimer_);
    loadTimer_ = 0;
}

void StudioWebView::evaluate(const std::string& script, EvalCallback callback) {
    webkit_web_view_evaluate_javascript(
        view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        cancellable_.get(), finishEval, new PendingEval{std::move(callback), false});
}

void StudioWebView::callAsyncFunction(const std::string& body, EvalCallback callback) {
    webkit_web_view_call_async_javascript_function(
        view_.get(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        cancellable_.get(), finishEval, new PendingEval{std::move(callback), true});
}

void StudioWebView::loadHTML(const std::string& html) {
    cancelLoadTimer();
    awaitingStart_ = true;
    webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
}

void StudioWebView::load(const std::string& uri, double timeoutSeconds) {
    cancelLoadTimer();
    committed_ = false;
    awaitingStart_ = true;
    webkit_web_view_load_uri(view_.get(), uri.c_str());
    if (timeoutSeconds <= 0) return;
    loadTimer_ = g_timeout_add(
        static_cast<guint>(timeoutSeconds * 1000),
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<StudioWebView*>(data);
            self->loadTimer_ = 0;
            if (!self->committed_) webkit_web_view_stop_loading(self->view_.get());
            return G_SOURCE_REMOVE;
        },
        this);
}

}  // namespace nimbal

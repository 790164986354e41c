/*
 * Puts a WebKitGTK view behind the shell's web view interface. make constructs the object and
 * build creates the engine's objects and connects its signals, which turn engine events into the
 * owner's callbacks. Loads are followed through a few flags shared by load, loadHTML and the load
 * signals, so that the end of an older page is not taken for the end of the one asked for. Script
 * results and page messages cross over as JSON. Signal handlers and the load timer hold a raw
 * pointer to the view, so the destructor disconnects them before the members go.
 */
#include "WebEngine/WebKitView.h"

#include <utility>

#include "WebEngine/WebKitDialogs.h"
#include "WebEngine/WebKitRules.h"

namespace nimbal {

namespace {

// Under /dev/null no folder can be made: the engine's disk cache never opens.
constexpr const char* kNoDiskCache = "/dev/null/WebKitCache";

// Owned by the async call until it completes; never touches the view's owner.
struct PendingEval {
    StudioWebView::EvalCallback callback;
    // Says which call started this evaluation, since each has its own finish function.
    bool async = false;
};

// Goes by way of JSON text: an object with a = 1 becomes {"a":1} and is parsed again. Null and
// undefined both become JSON null, so a caller cannot tell them apart.
nlohmann::json toJson(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return nullptr;
    char* text = jsc_value_to_json(value, 0);
    // Values without a JSON form (functions, symbols, cycles) answer null.
    if (JSCContext* context = jsc_value_get_context(value)) jsc_context_clear_exception(context);
    if (!text) return nullptr;
    // Parsing with exceptions off gives a discarded value on bad text; a throw here would have to
    // unwind through the engine's C frames.
    nlohmann::json out = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    return out.is_discarded() ? nlohmann::json(nullptr) : out;
}

// Completes both evaluate and callAsyncFunction. It also runs, with an error, when the destructor
// cancels the evaluation, so it must use only `data` and the engine's arguments, not the
// WebKitView.
void finishEval(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingEval*>(data);
    GError* error = nullptr;
    JSCValue* value = pending->async ? webkit_web_view_call_async_javascript_function_finish(
                                           WEBKIT_WEB_VIEW(source), result, &error)
                                     : webkit_web_view_evaluate_javascript_finish(
                                           WEBKIT_WEB_VIEW(source), result, &error);
    // The callback is moved out and the record freed first, so nothing of the evaluation is left
    // to clean up whatever the callback does.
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

// build runs on the finished heap object because the handlers it connects keep that object's
// address.
std::shared_ptr<StudioWebView> WebKitView::make(const Options& options) {
    std::shared_ptr<WebKitView> out(new WebKitView());
    out->build(options);
    return out;
}

// The order matters: the data manager goes into the context, and the context and content manager
// can be given to the view only at its construction.
void WebKitView::build(const Options& options) {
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
    // Shared by all evaluations of this view, so one cancel in the destructor ends those still
    // pending.
    cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, options.inspectable);
    // One page: a document kept for going back (the placeholder) would only hold memory.
    webkit_settings_set_enable_page_cache(settings, FALSE);

    // A new widget starts with a floating reference, unlike the plain objects above, so it goes
    // through retain and not adopt.
    view_ = GObjectPtr<WebKitWebView>::retain(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                     content_.get(), "settings", settings, nullptr)));
    // The view keeps its own reference to the settings.
    g_object_unref(settings);
    webkit_web_view_set_zoom_level(view_.get(), 1.0);

    // The cast hides the handler's type from the compiler, so each handler must match its signal's
    // C signature exactly, with the user data last. With no flags set, a handler runs before the
    // class's own one when the signal runs that one last. The recorded connections are what the
    // destructor drops.
    auto connect = [this](const char* signal, auto* handler) {
        gulong id = g_signal_connect_data(view_.get(), signal, reinterpret_cast<GCallback>(handler),
                                          this, nullptr, GConnectFlags(0));
        signals_.emplace_back(view_.get(), id);
    };

    // Runs before the view's own handler and returns FALSE, so the press still reaches it.
    connect("button-press-event",
            (+[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                // Copied because GTK's event is valid only during the signal. The type check skips
                // the extra double and triple press events.
                if (event->button == GDK_BUTTON_SECONDARY && event->type == GDK_BUTTON_PRESS)
                    static_cast<WebKitView*>(self)->lastSecondaryPress_.reset(
                        gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
                if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
                // GDK sends the plain press as well as the counted one: a double click arrives as
                // press, press, 2BUTTON, so the stored count goes 1, 1, 2.
                int clicks = event->type == GDK_2BUTTON_PRESS   ? 2
                             : event->type == GDK_3BUTTON_PRESS ? 3
                                                                : 1;
                static_cast<WebKitView*>(self)->lastMouseDown_ =
                    MouseDown{event->x,    event->y,      event->x_root, event->y_root,
                              event->time, event->button, clicks};
                return FALSE;
            }));
    // The view's own drag-motion handler claims the motion (returns TRUE), which would stop
    // an after-handler from ever running; so this one runs first and returns FALSE, leaving
    // the engine's drop handling exactly as it was. GTK 3 reports entering as a motion.
    connect("drag-motion",
            (+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) -> gboolean {
                static_cast<WebKitView*>(self)->lastDragAt_ = std::chrono::system_clock::now();
                return FALSE;
            }));
    // Pinch gestures would magnify the page; the page gets no pinch events from the engine,
    // so dropping them here takes nothing from it.
    connect("event", (+[](GtkWidget*, GdkEvent* event, gpointer) -> gboolean {
                // TRUE swallows the event; for others FALSE lets GTK go on to the specific
                // signals, such as the button press above.
                return event->type == GDK_TOUCHPAD_PINCH;
            }));
    // Example: load(B) is called while A is still loading. awaitingStart_ is set, so A's commit is
    // ignored and A's end is reported as superseded, with B's timer left running. B's start clears
    // the flag, its commit stops the timer, and its end is reported as its own.
    connect("load-changed", (+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                auto* self = static_cast<WebKitView*>(data);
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
                        // Needed for a load that failed before it committed, as no commit has
                        // stopped its timer.
                        if (!superseded) self->cancelLoadTimer();
                        const char* uri = webkit_web_view_get_uri(view);
                        LoadEnd end{uri ? uri : "", self->failed_, self->failure_, superseded};
                        // Cleared so that this failure is not reported again with a later end;
                        // `end` already has its copy.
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
                // Only recorded here. The engine follows a failure with a finished event, and that
                // is where the owner hears of it, once.
                auto* self = static_cast<WebKitView*>(data);
                self->failed_ = true;
                self->failure_ = error ? error->message : "unknown error";
                return TRUE;
            }));
    connect("web-process-terminated",
            (+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                auto* self = static_cast<WebKitView*>(data);
                if (self->onTerminated_) self->onTerminated_();
            }));
    connect("decide-policy", (+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                return static_cast<WebKitView*>(self)->decide(decision, type);
            }));
    // No second view, ever: the new-window decision has already handed links on.
    connect("create", (+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                return nullptr;
            }));
    connect("script-dialog",
            (+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
                auto* self = static_cast<WebKitView*>(data);
                // Without a handler no wrapper is made, as its destruction would answer the
                // dialog, and FALSE leaves the dialog to the engine. A handler that returns true
                // keeps the wrapper for as long as the answer takes.
                return self->onScriptDialog_ && self->onScriptDialog_(scriptDialogOf(dialog));
            }));
    connect("run-file-chooser",
            (+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) -> gboolean {
                auto* self = static_cast<WebKitView*>(data);
                return self->onFileRequest_ && self->onFileRequest_(fileRequestOf(request));
            }));
}

WebKitView::~WebKitView() {
    // Signals and messages go first, so nothing done below can call back into a half-destroyed
    // view. The style sheet must go while content_ still exists, and the timer because it holds
    // this object's address.
    signals_.clear();
    messages_.clear();
    if (styleSheet_) {
        webkit_user_content_manager_remove_style_sheet(content_.get(), styleSheet_);
        webkit_user_style_sheet_unref(styleSheet_);
    }
    cancelLoadTimer();
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
}

// Zero means no timer is running, so a repeated call does nothing. GLib complains about removing a
// source that is already gone, so whoever ends the timer must also zero the id.
void WebKitView::cancelLoadTimer() {
    if (loadTimer_) g_source_remove(loadTimer_);
    loadTimer_ = 0;
}

// Answers with the value of the script's last expression: "1 + 1" gives 2. The false marks the
// plain finish function; a mismatch would finish the wrong kind of call.
void WebKitView::evaluate(const std::string& script, EvalCallback callback) {
    webkit_web_view_evaluate_javascript(
        view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        cancellable_.get(), finishEval, new PendingEval{std::move(callback), false});
}

// The text is a function body, so it needs a return ("return 1 + 1" gives 2) and may use await;
// the answer comes once a returned promise has settled.
void WebKitView::callAsyncFunction(const std::string& body, EvalCallback callback) {
    webkit_web_view_call_async_javascript_function(
        view_.get(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        cancellable_.get(), finishEval, new PendingEval{std::move(callback), true});
}

// Has no time limit of its own, and a timer left from an earlier load must not stop this one. With
// a null base address the document counts as about:blank.
void WebKitView::loadHTML(const std::string& html) {
    cancelLoadTimer();
    awaitingStart_ = true;
    webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
}

// The time limit covers the wait for the commit, not the whole load: 2.5 gives the page 2500 ms to
// begin arriving. Zero or less means no limit.
void WebKitView::load(const std::string& uri, double timeoutSeconds) {
    cancelLoadTimer();
    // Both flags are set before the engine is asked. A committed_ left true by the previous page
    // would make the timer below do nothing.
    committed_ = false;
    awaitingStart_ = true;
    webkit_web_view_load_uri(view_.get(), uri.c_str());
    if (timeoutSeconds <= 0) return;
    loadTimer_ = g_timeout_add(
        static_cast<guint>(timeoutSeconds * 1000),
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<WebKitView*>(data);
            // Returning G_SOURCE_REMOVE ends the source, so the id is forgotten first; otherwise
            // cancelLoadTimer would remove it a second time.
            self->loadTimer_ = 0;
            // Stopping makes the engine report a failed load and then its end, so a timeout
            // reaches the owner through the same path as other failures.
            if (!self->committed_) webkit_web_view_stop_loading(self->view_.get());
            return G_SOURCE_REMOVE;
        },
        this);
}

std::optional<std::string> WebKitView::uri() const {
    const char* uri = webkit_web_view_get_uri(view_.get());
    if (!uri) return std::nullopt;
    return std::string(uri);
}

// Runs in the top frame before the page's own scripts, from the next document loaded on. Scripts
// add up: each call adds one more.
void WebKitView::addPageScript(const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
}

// Holds at most one sheet: a new one replaces the last, and empty text just removes it. It applies
// at user level, where ordinary declarations lose to the page's own and !important ones win.
void WebKitView::setPageStyleSheet(const std::string& css) {
    if (styleSheet_) {
        webkit_user_content_manager_remove_style_sheet(content_.get(), styleSheet_);
        // The pointer is nulled as it is released, so that the destructor does not release it
        // again when `css` is empty.
        webkit_user_style_sheet_unref(std::exchange(styleSheet_, nullptr));
    }
    if (css.empty()) return;
    styleSheet_ = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content_.get(), styleSheet_);
}

namespace {

// Only objects, arrays included, are passed on; a bare string or number arrives as null.
nlohmann::json messageJson(JSCValue* value) {
    if (!value || !jsc_value_is_object(value)) return nullptr;
    return toJson(value);
}

// One message's reply, sent exactly once: a reply never given goes out as nothing.
class EngineReply {
public:
    // Both references are needed because the handler may reply long after the signal has returned.
    EngineReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(GObjectPtr<JSCContext>::retain(context)) {}
    ~EngineReply() { send(StudioWebView::MessageReply::none()); }
    EngineReply(const EngineReply&) = delete;
    EngineReply& operator=(const EngineReply&) = delete;

    void send(const StudioWebView::MessageReply& reply) {
        using Kind = StudioWebView::MessageReply::Kind;
        // Taking the pointer out first makes this the only send that counts; the destructor's own
        // send then finds null and returns.
        WebKitScriptMessageReply* target = std::exchange(reply_, nullptr);
        if (!target) return;
        if (reply.kind == Kind::error) {
            // Rejects the promise the page got from postMessage; a value or nothing resolves it.
            webkit_script_message_reply_return_error_message(target, reply.error.c_str());
        } else {
            // Paths need not be UTF-8; what cannot be shown is replaced rather than lost whole.
            JSCValue* value =
                reply.kind == Kind::value
                    ? jsc_value_new_from_json(
                          context_.get(),
                          reply.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                              .c_str())
                    : jsc_value_new_undefined(context_.get());
            jsc_context_clear_exception(context_.get());
            // The engine gives null for text it cannot turn into a value; the page then gets
            // undefined instead of waiting on its promise.
            if (!value) value = jsc_value_new_undefined(context_.get());
            webkit_script_message_reply_return_value(target, value);
            g_object_unref(value);
        }
        webkit_script_message_reply_unref(target);
    }

private:
    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
};

}  // namespace

WebKitView::Messages::Messages(WebKitUserContentManager* manager, std::string messageName,
                               MessageHandler messageHandler)
    : content(GObjectPtr<WebKitUserContentManager>::retain(manager)),
      name(std::move(messageName)),
      handler(std::move(messageHandler)) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                           name.c_str(), nullptr);
    // The detail after "::" limits the signal to this name: for "studio" it is
    // "script-message-with-reply-received::studio".
    const std::string detailed = "script-message-with-reply-received::" + name;
    const gulong id = g_signal_connect(
        content.get(), detailed.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) -> gboolean {
            // Shared because the reply function can be copied. When the last copy is dropped
            // without a call, the destructor answers undefined.
            auto engineReply = std::make_shared<EngineReply>(reply, jsc_value_get_context(value));
            // A copy: the handler may replace itself.
            MessageHandler handler = static_cast<Messages*>(data)->handler;
            handler(messageJson(value),
                    [engineReply](StudioWebView::MessageReply r) { engineReply->send(r); });
            // Tells the engine that the reply is taken care of, now or later.
            return TRUE;
        }),
        this);
    signal = SignalConnection(content.get(), id);
}

WebKitView::Messages::~Messages() {
    signal = SignalConnection();
    webkit_user_content_manager_unregister_script_message_handler(content.get(), name.c_str());
}

void WebKitView::handleMessages(const std::string& name, MessageHandler handler) {
    // The old handler must be gone before the new one registers. Assigning over it would build the
    // new one first, and the old one's destructor would then unregister the name they share. A
    // null handler only removes.
    messages_.erase(name);
    if (handler)
        messages_[name] = std::make_unique<Messages>(content_.get(), name, std::move(handler));
}

void WebKitView::compileRules(const std::filesystem::path& storeDir, const std::string& identifier,
                              const std::string& source, RulesCallback done) {
    // The qualification is needed: the bare name would find this member and call it again without
    // end.
    nimbal::compileRules(storeDir, identifier, source, std::move(done));
}

// Rules with no engine filter change nothing, even with replaceOthers set: the filters in use
// stay.
void WebKitView::useRules(const RulesPtr& rules, bool replaceOthers) {
    WebKitUserContentFilter* filter = filterOf(rules);
    if (!filter) return;
    if (replaceOthers) webkit_user_content_manager_remove_all_filters(content_.get());
    webkit_user_content_manager_add_filter(content_.get(), filter);
}

// TRUE means that the decision has been made here, FALSE that the engine makes its own. Without a
// policy set, navigations are left to the engine too.
gboolean WebKitView::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;  // responses: the engine's default
    if (!navigationPolicy_) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
    Navigation navigation;
    navigation.uri = raw ? raw : "";
    navigation.newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // A clicked link counts in either case. For a new window any user gesture is enough, so
    // window.open from a click is true and from a timer false; in place, a submitted form is false
    // even when a click sent it.
    navigation.userClicked =
        action && (navigation.newWindow ? webkit_navigation_action_is_user_gesture(action)
                                        : webkit_navigation_action_get_navigation_type(action) ==
                                              WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
    // Exactly one of the two is called before TRUE is returned, or the navigation would be left
    // hanging. Allowing a new window still opens none, since the "create" handler returns null.
    if (navigationPolicy_(navigation))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The names are the engine's editing commands, such as "Copy" or "SelectAll", and act on the
// page's current focus and selection.
void WebKitView::runEditingCommand(const std::string& command) {
    webkit_web_view_execute_editing_command(view_.get(), command.c_str());
}

void WebKitView::setBackgroundColor(const GdkRGBA& color) {
    webkit_web_view_set_background_color(view_.get(), &color);
}

}  // namespace nimbal

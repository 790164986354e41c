/*
 * Puts a WebKitGTK web view behind the StudioWebView interface, so callers hold the interface
 * while the WebKit objects stay in here. make() hands out the shared object and build() is where
 * its Options are taken in. Requests go in through the load, script, style and rule calls; events
 * come back through callbacks kept by the setters, one slot for each kind. The private fields hold
 * the WebKit objects, the state of a load and the last mouse events, and their declaration order
 * decides the order of teardown.
 */
#pragma once
// The page's view on WebKitGTK: the engine's side of StudioWebView.
#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "StudioShell/Window/StudioWebView.h"

namespace nimbal {

class WebKitView final : public StudioWebView {
public:
    static std::shared_ptr<StudioWebView> make(const Options& options);
    ~WebKitView() override;

    // Borrowed: view_ keeps the reference, so a caller that needs the widget for longer than this
    // object takes its own.
    GtkWidget* widget() const override { return GTK_WIDGET(view_.get()); }
    std::optional<std::string> uri() const override;
    const std::optional<MouseDown>& lastMouseDown() const override { return lastMouseDown_; }
    // Null until a press has been stored. The event belongs to lastSecondaryPress_ and is freed
    // when that is replaced, so keep a gdk_event_copy, not this pointer.
    const GdkEvent* lastSecondaryPress() const override { return lastSecondaryPress_.get(); }
    std::optional<std::chrono::system_clock::time_point> lastDragAt() const override {
        return lastDragAt_;
    }

    void evaluate(const std::string& script, EvalCallback callback) override;
    void callAsyncFunction(const std::string& body, EvalCallback callback) override;
    void loadHTML(const std::string& html) override;
    void load(const std::string& uri, double timeoutSeconds) override;
    void setOnLoadEnded(std::function<void(const LoadEnd&)> callback) override {
        onLoadEnded_ = std::move(callback);
    }
    void setOnWebProcessTerminated(std::function<void()> callback) override {
        onTerminated_ = std::move(callback);
    }

    void addPageScript(const std::string& source) override;
    void setPageStyleSheet(const std::string& css) override;
    void handleMessages(const std::string& name, MessageHandler handler) override;

    void compileRules(const std::filesystem::path& storeDir, const std::string& identifier,
                      const std::string& source, RulesCallback done) override;
    void useRules(const RulesPtr& rules, bool replaceOthers) override;
    void setNavigationPolicy(std::function<bool(const Navigation&)> allows) override {
        navigationPolicy_ = std::move(allows);
    }

    void setOnScriptDialog(std::function<bool(std::shared_ptr<ScriptDialog>)> handler) override {
        onScriptDialog_ = std::move(handler);
    }
    void setOnFileRequest(std::function<bool(std::shared_ptr<FileRequest>)> handler) override {
        onFileRequest_ = std::move(handler);
    }

    void runEditingCommand(const std::string& command) override;
    void setBackgroundColor(const GdkRGBA& color) override;

private:
    WebKitView() = default;
    void build(const Options& options);
    void cancelLoadTimer();
    // Returns what a decide-policy handler returns: TRUE ends the emission, FALSE leaves the
    // decision to WebKit's default. The type tells which subclass `decision` may be cast to.
    gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

    GObjectPtr<WebKitUserContentManager> content_;
    GObjectPtr<WebKitWebsiteDataManager> dataManager_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<GCancellable> cancellable_;
    // Members are destroyed in reverse order, so these connections go before the view and the
    // managers declared above them.
    std::vector<SignalConnection> signals_;

    std::optional<MouseDown> lastMouseDown_;
    struct EventFree {
        void operator()(GdkEvent* e) const { gdk_event_free(e); }
    };
    std::unique_ptr<GdkEvent, EventFree> lastSecondaryPress_;
    std::optional<std::chrono::system_clock::time_point> lastDragAt_;

    // GLib never gives a source the id 0, so 0 can stand for no timer.
    guint loadTimer_ = 0;
    bool committed_ = false;
    // A load was asked for and its start has not been reported yet.
    bool awaitingStart_ = false;
    bool failed_ = false;
    std::string failure_;
    std::function<void(const LoadEnd&)> onLoadEnded_;
    std::function<void()> onTerminated_;

    // A plain pointer to a reference-counted type: no member destructor releases it.
    WebKitUserStyleSheet* styleSheet_ = nullptr;
    // One message name's handler, registered with the content manager while this lives.
    struct Messages {
        Messages(WebKitUserContentManager* content, std::string name, MessageHandler handler);
        ~Messages();
        Messages(const Messages&) = delete;
        Messages& operator=(const Messages&) = delete;

        GObjectPtr<WebKitUserContentManager> content;
        std::string name;
        MessageHandler handler;
        // Declared last and so destroyed first, while the handler and the name still exist.
        SignalConnection signal;
    };
    // Messages can be neither copied nor moved; held by pointer, each keeps its address while the
    // map changes.
    std::map<std::string, std::unique_ptr<Messages>> messages_;
    std::function<bool(const Navigation&)> navigationPolicy_;
    std::function<bool(std::shared_ptr<ScriptDialog>)> onScriptDialog_;
    std::function<bool(std::shared_ptr<FileRequest>)> onFileRequest_;
};

}  // namespace nimbal

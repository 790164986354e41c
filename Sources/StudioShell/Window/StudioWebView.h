#pragma once
// The one web view that shows the page, and the little it remembers for the bridge: the last
// primary-button press (enough to start a window move) and when a drag last moved over it.
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "ShellPolicy/Expected.h"

namespace nimbal {

class StudioWebView : public std::enable_shared_from_this<StudioWebView> {
public:
    struct Options {
        std::filesystem::path websiteDataDir;  // persistent cookies, storage, caches
        std::filesystem::path cacheDir;        // the engine's caches (never an HTTP one)
        bool inspectable = false;              // developer tools
    };

    // A primary-button press as the view received it.
    struct MouseDown {
        double x = 0;  // in the view
        double y = 0;
        double rootX = 0;  // on the screen
        double rootY = 0;
        std::uint32_t time = 0;  // the event's time stamp
        unsigned button = 1;
        int clickCount = 1;  // 2 and 3 for double and triple presses
    };

    // How a load ended: `failed` with the engine's description, or finished.
    struct LoadEnd {
        std::string uri;
        bool failed = false;
        std::string error;
        // A newer load was asked for before this one ended: `uri` is then the newer load's
        // address, not the address of the page that ended.
        bool superseded = false;
    };

    using EvalResult = Expected<nlohmann::json, std::string>;
    using EvalCallback = std::function<void(EvalResult)>;

    // <data home>/<bundle id>/WebsiteData and <cache home>/<bundle id>/WebCache, the
    // inspector from the defaults value "NimbalInspectable" and the environment.
    static Options defaultOptions(std::optional<bool> inspectableDefault);
    // The defaults value when there is one; failing that, NIMBAL_INSPECT is exactly "1".
    static bool inspectable(std::optional<bool> defaultsValue, const char* inspectEnv);

    static std::shared_ptr<StudioWebView> make(const Options& options);
    ~StudioWebView();
    StudioWebView(const StudioWebView&) = delete;
    StudioWebView& operator=(const StudioWebView&) = delete;

    WebKitWebView* view() const { return view_.get(); }
    GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
    WebKitUserContentManager* contentManager() const { return content_.get(); }
    WebKitWebContext* context() const { return context_.get(); }

    const std::optional<MouseDown>& lastMouseDown() const { return lastMouseDown_; }
    // The most recent secondary-button press, as the window manager's menu needs it.
    const GdkEvent* lastSecondaryPress() const { return lastSecondaryPress_.get(); }
    std::optional<std::chrono::system_clock::time_point> lastDragAt() const { return lastDragAt_; }

    // Runs a script in the page world of the main frame; the completion gets its value as
    // JSON (undefined and other values without a JSON form are null) or the error's text.
    // The completion runs once, on the main thread, even when this object is gone by then.
    void evaluate(const std::string& script, EvalCallback callback);
    // Runs `body` as the body of an async function with no arguments and waits for its promise.
    void callAsyncFunction(const std::string& body, EvalCallback callback);

    // Shows an HTML text with no base address.
    void loadHTML(const std::string& html);
    // Loads an address. The engine has no per-request time-out, so a timer stops a load that
    // has not committed (received its first response) within `timeoutSeconds`; the stop
    // ends the load as failed.
    void load(const std::string& uri, double timeoutSeconds);

    // Called when each load ends (finished or failed), once per load.
    void setOnLoadEnded(std::function<void(const LoadEnd&)> callback) {
        onLoadEnded_ = std::move(callback);
    }
    // Called when the web content process has gone away.
    void setOnWebProcessTerminated(std::function<void()> callback) {
        onTerminated_ = std::move(callback);
    }

private:
    StudioWebView() = default;
    void build(const Options& options);
    void cancelLoadTimer();

    GObjectPtr<WebKitUserContentManager> content_;
    GObjectPtr<WebKitWebsiteDataManager> dataManager_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<GCancellable> cancellable_;
    std::vector<SignalConnection> signals_;

    std::optional<MouseDown> lastMouseDown_;
    struct EventFree {
        void operator()(GdkEvent* e) const { gdk_event_free(e); }
    };
    std::unique_ptr<GdkEvent, EventFree> lastSecondaryPress_;
    std::optional<std::chrono::system_clock::time_point> lastDragAt_;

    guint loadTimer_ = 0;
    bool committed_ = false;
    // A load was asked for and its start has not been reported yet.
    bool awaitingStart_ = false;
    bool failed_ = false;
    std::string failure_;
    std::function<void(const LoadEnd&)> onLoadEnded_;
    std::function<void()> onTerminated_;
};

}  // namespace nimbal

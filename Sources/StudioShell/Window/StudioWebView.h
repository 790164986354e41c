#pragma once
// The one web view that shows the page, as the application sees it: what it asks of the web
// engine, in GTK and standard types only. The engine's side (Sources/WebEngine) is a library
// of its own that the shell loads once its window is on screen (WebEngine.h), so nothing here
// names the engine's types. The view remembers the little the bridge needs: the last
// primary-button press (enough to start a window move) and when a drag last moved over it.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ShellPolicy/Expected.h"

namespace nimbal {

class StudioWebView {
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

    // The answer to one message the page posted. Nothing resolves the page's promise with
    // undefined.
    struct MessageReply {
        enum class Kind { nothing, value, error };
        Kind kind = Kind::nothing;
        nlohmann::json value;  // with `value`
        std::string error;     // with `error`

        static MessageReply none() { return {}; }
        static MessageReply of(nlohmann::json v) { return {Kind::value, std::move(v), {}}; }
        static MessageReply failure(std::string text) {
            return {Kind::error, nullptr, std::move(text)};
        }
        bool operator==(const MessageReply&) const = default;
    };
    // Gets each message (null unless the page posted an object) and a reply to send once; a
    // reply never sent goes out as nothing, so the page's promise always settles.
    using MessageHandler =
        std::function<void(nlohmann::json message, std::function<void(MessageReply)> reply)>;

    // A compiled content rule list, kept by whoever installs it.
    class ContentRules {
    public:
        virtual ~ContentRules() = default;
    };
    using RulesPtr = std::shared_ptr<const ContentRules>;
    using RulesCallback = std::function<void(Expected<RulesPtr, std::string>)>;

    // A navigation or a request for a new window, as the policy decides it.
    struct Navigation {
        std::string uri;  // empty when the engine gave none
        bool newWindow = false;
        // A link the user clicked (a navigation), or a window opened by a user's gesture.
        bool userClicked = false;
    };

    // An alert, confirm or prompt of the page, or its question before it is left: answered
    // once; one never answered is answered as cancelled when it goes.
    class ScriptDialog {
    public:
        enum class Kind { alert, confirm, prompt, leavePage };
        virtual ~ScriptDialog() = default;
        virtual Kind kind() const = 0;
        virtual std::string message() const = 0;
        virtual std::string defaultText() const = 0;
        // `ok` confirms a confirm and gives a prompt `text`; then the dialog closes.
        virtual void answer(bool ok, const std::string& text) = 0;
    };

    // A file input's request: answered once with the files chosen, none for a cancel; one
    // never answered is cancelled when it goes.
    class FileRequest {
    public:
        virtual ~FileRequest() = default;
        virtual bool multiple() const = 0;
        // The input's accepted types, or null; owned by the request.
        virtual GtkFileFilter* filter() const = 0;
        virtual void choose(const std::vector<std::string>& paths) = 0;
    };

    // <data home>/<bundle id>/WebsiteData and <cache home>/<bundle id>/WebCache, the
    // inspector from the defaults value "NimbalInspectable" and the environment.
    static Options defaultOptions(std::optional<bool> inspectableDefault);
    // The defaults value when there is one; failing that, NIMBAL_INSPECT is exactly "1".
    static bool inspectable(std::optional<bool> defaultsValue, const char* inspectEnv);

    // The web engine's view, its folders made private first; null when the engine cannot be
    // loaded (WebEngine::load says why).
    static std::shared_ptr<StudioWebView> make(const Options& options);

    StudioWebView() = default;
    virtual ~StudioWebView() = default;
    StudioWebView(const StudioWebView&) = delete;
    StudioWebView& operator=(const StudioWebView&) = delete;

    virtual GtkWidget* widget() const = 0;
    // The address the view shows or is loading; absent before the first load.
    virtual std::optional<std::string> uri() const = 0;

    virtual const std::optional<MouseDown>& lastMouseDown() const = 0;
    // The most recent secondary-button press, as the window manager's menu needs it.
    virtual const GdkEvent* lastSecondaryPress() const = 0;
    virtual std::optional<std::chrono::system_clock::time_point> lastDragAt() const = 0;

    // Runs a script in the page world of the main frame; the completion gets its value as
    // JSON (undefined and other values without a JSON form are null) or the error's text.
    // The completion runs once, on the main thread, even when this object is gone by then.
    virtual void evaluate(const std::string& script, EvalCallback callback) = 0;
    // Runs `body` as the body of an async function with no arguments and waits for its promise.
    virtual void callAsyncFunction(const std::string& body, EvalCallback callback) = 0;

    // Shows an HTML text with no base address.
    virtual void loadHTML(const std::string& html) = 0;
    // Loads an address. The engine has no per-request time-out, so a timer stops a load that
    // has not committed (received its first response) within `timeoutSeconds`; the stop
    // ends the load as failed.
    virtual void load(const std::string& uri, double timeoutSeconds) = 0;

    // Called when each load ends (finished or failed), once per load.
    virtual void setOnLoadEnded(std::function<void(const LoadEnd&)> callback) = 0;
    // Called when the web content process has gone away.
    virtual void setOnWebProcessTerminated(std::function<void()> callback) = 0;

    // A script run at the start of every document of the top frame, before the page's own.
    virtual void addPageScript(const std::string& source) = 0;
    // The one user style sheet of the top frame, there from the first paint of every load
    // and applied at once to the page showing; empty removes it.
    virtual void setPageStyleSheet(const std::string& css) = 0;
    // The messages the page posts to `name` in its page world; null stops them.
    virtual void handleMessages(const std::string& name, MessageHandler handler) = 0;

    // Compiles a content rule list in the store at `storeDir`; the completion runs on the main
    // thread, with the engine's description of a failure.
    virtual void compileRules(const std::filesystem::path& storeDir, const std::string& identifier,
                              const std::string& source, RulesCallback done) = 0;
    // Installs a compiled list, after removing every other one when `replaceOthers`.
    virtual void useRules(const RulesPtr& rules, bool replaceOthers) = 0;
    // Asked for every navigation and new-window request: true lets a navigation go on. The
    // view never makes a second view.
    virtual void setNavigationPolicy(std::function<bool(const Navigation&)> allows) = 0;

    // Handlers that take the page's dialogs and file requests: true when they took it.
    virtual void setOnScriptDialog(std::function<bool(std::shared_ptr<ScriptDialog>)> handler) = 0;
    virtual void setOnFileRequest(std::function<bool(std::shared_ptr<FileRequest>)> handler) = 0;

    // An editing command of the engine's: "Copy", "Paste", "SelectAll", ...
    virtual void runEditingCommand(const std::string& command) = 0;
    // Drawn where the page draws nothing, and before it draws.
    virtual void setBackgroundColor(const GdkRGBA& color) = 0;
};

}  // namespace nimbal

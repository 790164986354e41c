#pragma once
// The page's native API on the shell's side: the handler "nimbal" that answers every message
// the injected script sends, exactly once, with a value, nothing, or an error text. It accepts
// only messages from the application page's top frame, does the window and file work itself
// and hands the rest to callbacks the application delegate sets. Main thread only.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "ShellPolicy/ServerStatus.h"
#include "ShellPolicy/Theme.h"
#include "StudioShell/Window/StudioWebView.h"

namespace nimbal {

class FilePanels;
class MainWindow;

class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    // One message's answer. A reply of nothing resolves the page's promise with undefined.
    using Reply = StudioWebView::MessageReply;
    using Answer = std::function<void(Reply)>;

    struct Options {
        // The desktop's panels unless a test stands in for the user.
        std::shared_ptr<FilePanels> panels;
        // The value only the top frame's script knows; random unless a test fixes it.
        std::string secret;
    };

    static std::shared_ptr<Bridge> make(Options options = {});
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Set when the window is made.
    std::weak_ptr<MainWindow> window;
    std::weak_ptr<StudioWebView> webView;

    // Set at launch; all absent at construction.
    std::function<void(const ServerText::Status&)> apiStatusChanged;
    std::function<void(Theme::Mode)> themeChanged;
    std::function<void(const std::string& name, double ms)> timing;
    // True when a check started.
    std::function<bool()> checkForUpdates;
    // False when this build can never check (no feed or key, or a bundle the user cannot
    // replace): a refused check then says so instead of blaming a running one.
    std::function<bool()> updatesAvailable;
    // A JSON object of the preferences as the page sees them.
    std::function<nlohmann::json()> prefs;
    // Changes one preference; calls its last argument once, maybe later (a hotkey waits
    // for the desktop), with absent on success, else the sentence for the user.
    using PrefAnswer = std::function<void(std::optional<std::string> error)>;
    std::function<void(const std::string& name, const std::optional<nlohmann::json>& value,
                       PrefAnswer answer)>
        setPref;
    std::function<void()> welcomeDone;
    // The backend's current port; absent until the first handshake.
    std::function<std::optional<std::int64_t>()> appPort;

    // Sees every message (without the secret) and its answer as it is sent.
    std::function<void(const nlohmann::json& message, const Reply& reply)> onReply;

    // Adds the page script to the view (document start, top frame only), takes the messages
    // the page posts to "nimbal" in its page world, follows the file drags over the view and
    // takes the view as `webView`. Once, before the first load.
    void install(const std::shared_ptr<StudioWebView>& view);

    // The injected script.
    const std::string& script() const { return script_; }

    // The gate and the dispatch for one message body as the page posted it.
    void receive(const nlohmann::json& message, Answer answer);

private:
    explicit Bridge(Options options);
    void dispatch(const std::string& op, const nlohmann::json& message, Answer answer);

    // The operations: each answers its message exactly once. Adding one is a row in
    // kOperations and its handler here.
    using Handler = void (Bridge::*)(const nlohmann::json& message, Answer answer);
    struct Operation {
        std::string_view name;
        Handler handler;
    };
    static const Operation kOperations[];
    void opPickFiles(const nlohmann::json& message, Answer answer);
    void opSaveText(const nlohmann::json& message, Answer answer);
    void opApiStatus(const nlohmann::json& message, Answer answer);
    void opTheme(const nlohmann::json& message, Answer answer);
    void opTiming(const nlohmann::json& message, Answer answer);
    void opCheckForUpdates(const nlohmann::json& message, Answer answer);
    void opPrefs(const nlohmann::json& message, Answer answer);
    void opSetPref(const nlohmann::json& message, Answer answer);
    void opWelcomeDone(const nlohmann::json& message, Answer answer);
    void opDragPaths(const nlohmann::json& message, Answer answer);
    void opDrag(const nlohmann::json& message, Answer answer);
    void opZoom(const nlohmann::json& message, Answer answer);
    void opTitlebarMenu(const nlohmann::json& message, Answer answer);

    void titlebarDoubleClick();
    void startWindowDrag();
    GtkWindow* parentWindow() const;
    std::vector<std::string> freshDragPaths() const;

    std::shared_ptr<FilePanels> panels_;
    std::string secret_;
    std::string script_;
    std::vector<SignalConnection> signals_;
    // The files of the drag over the view, as the engine fetched them for the page.
    GdkDragContext* dragContext_ = nullptr;  // compared only, never dereferenced
    std::vector<std::string> dragPaths_;
};

}  // namespace nimbal

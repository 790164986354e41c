// The page's native API: the gate for each message and the table of operations it may ask for.
#include "StudioShell/Page/Bridge.h"

#include <random>

#include "GLibBase/MainThread.h"
#include "ShellPolicy/BridgeScript.h"
#include "ShellPolicy/OpenPanel.h"
#include "ShellPolicy/PagePolicy.h"
#include "ShellPolicy/PlatformTexts.h"
#include "ShellPolicy/TimingFormat.h"
#include "ShellPolicy/TitlebarClick.h"
#include "StudioShell/Window/FilePanels.h"
#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/Window/StudioWebView.h"
#include "StudioShell/platform/AtomicWrite.h"

namespace nimbal {

using nlohmann::json;

namespace {

// The name under which install() registers the message handler; the destructor must use the same
// one to remove it.
constexpr const char* kHandlerName = "nimbal";
// How long after the view's last drag the page may still ask for the dragged paths.
constexpr double kDragFreshSeconds = 5;

// Eight 32-bit words, each written as eight hex digits, make a text of 64 characters. The lowest
// four bits come first, so the word 0x1234abcd is written "dcba4321"; the order does not matter,
// as the text is only ever compared whole.
std::string randomSecret() {
    std::random_device device;  // the kernel's random source
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        const unsigned int word = device();
        for (int shift = 0; shift < 32; shift += 4) out += kHex[(word >> shift) & 0xf];
    }
    return out;
}

// What NSString's lastPathComponent gives: trailing slashes ignored, "/" for only slashes.
std::string lastPathComponent(const std::string& path) {
    // For "/a/b//" the last character that is no slash is the b at index 3 and the slash before it
    // is at 2, so the result is one character from index 3: "b". A plain "chat.txt" has no slash
    // and is returned whole.
    const auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
    const auto slash = path.find_last_of('/', end);
    const auto start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

// Null when the name is absent or `object` is not an object at all. A member holding JSON null
// still gives a pointer, so callers that mind must test for it. The pointer reaches into `object`
// and is good only while that lives unchanged.
const json* member(const json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::shared_ptr<Bridge> Bridge::make(Options options) {
    assertMainThread();
    return std::shared_ptr<Bridge>(new Bridge(std::move(options)));
}

// script_ is built from secret_, and members are initialised in the order of their declaration, so
// secret_ must stay declared before script_. Options without panels get the native ones; an empty
// secret means that a random one is made.
Bridge::Bridge(Options options)
    : panels_(options.panels ? std::move(options.panels) : FilePanels::native()),
      secret_(options.secret.empty() ? randomSecret() : std::move(options.secret)),
      script_(BridgeScript::source(PlatformTexts::platformName(), secret_)) {}

// The view may outlive this object. Its drag handlers hold a plain `this` and have to go first;
// the message handler is then removed if the view still exists.
Bridge::~Bridge() {
    signals_.clear();
    if (auto view = webView.lock()) view->handleMessages(kHandlerName, nullptr);
}

void Bridge::install(const std::shared_ptr<StudioWebView>& view) {
    assertMainThread();
    webView = view;
    view->addPageScript(script_);
    // Holds the Bridge weakly, so the handler stored in the view does not keep it alive.
    view->handleMessages(kHandlerName, [weak = weak_from_this()](json message, Answer answer) {
        if (auto self = weak.lock()) self->receive(message, std::move(answer));
    });

    // The drag pasteboard: the file URIs of the drag over the view, as the engine fetches
    // them to give the page its data transfer. Runs before the engine's own motion handler
    // and returns FALSE, so the drag is handled exactly as before.
    const gulong motion = g_signal_connect(view->widget(), "drag-motion",
                                           G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint,
                                                          gint, guint, gpointer self) -> gboolean {
                                               auto* bridge = static_cast<Bridge*>(self);
                                               // A context not seen before means a new drag: the
                                               // paths of the previous one are dropped right away,
                                               // before the new data arrives, so the page cannot be
                                               // given files from an earlier drag. The pointer is
                                               // only compared, never followed.
                                               if (bridge->dragContext_ != context) {
                                                   bridge->dragContext_ = context;
                                                   bridge->dragPaths_.clear();
                                               }
                                               return FALSE;
                                           }),
                                           this);
    signals_.emplace_back(view->widget(), motion);
    // Connected to run after the default handler, so the engine has dealt with the data by the
    // time the paths are noted.
    const gulong received = g_signal_connect_after(
        view->widget(), "drag-data-received",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                       guint, guint, gpointer self) {
            gchar** uris = gtk_selection_data_get_uris(data);
            // Data that is no list of URIs, such as plain text, gives null here and leaves the
            // paths already noted for this drag untouched.
            if (!uris) return;
            auto* bridge = static_cast<Bridge*>(self);
            bridge->dragContext_ = context;
            // The engine may fetch the same data more than once during a drag; replacing the list
            // instead of adding to it avoids duplicates.
            bridge->dragPaths_.clear();
            for (gchar** uri = uris; *uri; ++uri) {
                // Null for a URI that names no local file, which is then skipped, so the list may
                // be shorter than what was dragged. Escapes are decoded: "%20" in the URI becomes
                // a space in the path.
                if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                    bridge->dragPaths_.emplace_back(path);
                    g_free(path);
                }
            }
            g_strfreev(uris);
        }),
        this);
    signals_.emplace_back(view->widget(), received);
}

// The gate for every message: it must be an object, carry the secret, come while the view shows
// the application's page, and name an operation. The first test that fails ends it, and each
// refusal reads the same, so the reply does not tell which one it was.
void Bridge::receive(const json& message, Answer answer) {
    assertMainThread();
    // Handlers and the onReply observer get this copy, from which the secret has been taken out;
    // only the checks below look at the original.
    json seen = message;
    if (seen.is_object()) seen.erase(std::string(BridgeScript::secretMember));
    // Shared and not captured by value, because an Answer can be copied: all copies must agree on
    // whether the reply has gone out.
    auto done = std::make_shared<bool>(false);
    Answer once = [weak = weak_from_this(), seen, answer = std::move(answer), done](Reply reply) {
        // A second reply is dropped whole, for the page as well as for onReply.
        if (*done) return;
        *done = true;
        // The observer comes first because the next line moves the reply away. The page still gets
        // its answer when the Bridge is gone by then, for instance after a file panel was left
        // open for long.
        if (auto self = weak.lock(); self && self->onReply) self->onReply(seen, reply);
        answer(std::move(reply));
    };

    // Refers to `once` by reference, so it may be used only before `once` is moved into dispatch()
    // at the end.
    const auto refuse = [&] { once(Reply::failure("not allowed")); };
    if (!message.is_object()) return refuse();
    const json* secret = member(message, BridgeScript::secretMember.data());
    // The type is tested before the value is read, since get() throws on a member that is not a
    // string.
    if (!secret || !secret->is_string() || secret->get<std::string>() != secret_) return refuse();
    std::optional<std::string> uri;
    if (auto view = webView.lock()) uri = view->uri();
    // The address is read anew for each message, since the view may have moved to another page
    // since the script was added. A view that is gone, or an unset appPort, is passed on as no
    // value.
    if (!PagePolicy::isAppPage(uri, appPort ? appPort() : std::nullopt)) return refuse();
    const json* op = member(message, "op");
    if (!op || !op->is_string()) return refuse();
    dispatch(op->get<std::string>(), seen, std::move(once));
}

// One row per operation the page may ask for: its "op" name and its handler.
const Bridge::Operation Bridge::kOperations[] = {
    {"pickFiles", &Bridge::opPickFiles},
    {"saveText", &Bridge::opSaveText},
    {"apiStatus", &Bridge::opApiStatus},
    {"theme", &Bridge::opTheme},
    {"timing", &Bridge::opTiming},
    {"checkForUpdates", &Bridge::opCheckForUpdates},
    {"prefs", &Bridge::opPrefs},
    {"setPref", &Bridge::opSetPref},
    {"welcomeDone", &Bridge::opWelcomeDone},
    {"dragPaths", &Bridge::opDragPaths},
    {"drag", &Bridge::opDrag},
    {"zoom", &Bridge::opZoom},
    {"titlebarMenu", &Bridge::opTitlebarMenu},
};

// Only names in the table can reach a handler, and they must match exactly, case included. The
// answer is moved into the handler that is found, so the failure below runs only when no row
// matched.
void Bridge::dispatch(const std::string& op, const json& message, Answer answer) {
    for (const Operation& row : kOperations)
        if (row.name == op) return (this->*row.handler)(message, std::move(answer));
    answer(Reply::failure("unknown op " + op));
}

void Bridge::opApiStatus(const json& message, Answer answer) {
    const json* status = member(message, "status");
    if (!status || status->is_null()) return answer(Reply::failure("invalid API status"));
    auto decoded = ServerText::Status::decode(*status);
    if (!decoded) return answer(Reply::failure("invalid API status"));
    if (apiStatusChanged) apiStatusChanged(decoded.value());
    answer(Reply::none());
}

void Bridge::opTheme(const json& message, Answer answer) {
    const json* theme = member(message, "theme");
    // A missing theme, one that is not text and an unknown name all become an empty mode and share
    // one failure.
    const auto mode =
        theme && theme->is_string() ? Theme::modeFromRaw(theme->get<std::string>()) : std::nullopt;
    if (!mode) return answer(Reply::failure("theme must be dark or light"));
    if (themeChanged) themeChanged(*mode);
    answer(Reply::none());
}

void Bridge::opTiming(const json& message, Answer answer) {
    const json* name = member(message, "name");
    const json* ms = member(message, "ms");
    // Absent members are passed as JSON null, which leaves the whole judgement of name and
    // duration to pageEvent().
    const auto event = TimingFormat::pageEvent(name ? *name : json(), ms ? *ms : json());
    if (!event) return answer(Reply::failure("invalid timing"));
    if (timing) timing(event->first, event->second);
    answer(Reply::none());
}

void Bridge::opCheckForUpdates(const json&, Answer answer) {
    // A copy that never checks answers why in the page, where the user asked: no check, no
    // window to wait for. The sentence is the one the preferences show.
    if (updatesAvailable && !updatesAvailable()) {
        // The snapshot may lack the sentence or hold something other than text under that name;
        // the fixed English sentence then takes its place.
        const json snapshot = prefs ? prefs() : json::object();
        const json* why = snapshot.is_object() ? member(snapshot, "updatesUnavailable") : nullptr;
        return answer(Reply::of(
            {{"state", "unavailable"},
             {"message", why && why->is_string() ? why->get<std::string>()
                                                 : "Updates are not available in this build."}}));
    }
    if (checkForUpdates && checkForUpdates())
        return answer(Reply::of(
            {{"state", "checking"}, {"message", "Checking. The result opens in its own window."}}));
    answer(Reply::of({{"state", "busy"}, {"message", "A check is already running."}}));
}

void Bridge::opPrefs(const json&, Answer answer) {
    answer(Reply::of(prefs ? prefs() : json::object()));
}

void Bridge::opSetPref(const json& message, Answer answer) {
    const json* name = member(message, "name");
    if (!name || !name->is_string()) return answer(Reply::failure("setPref needs a name"));
    std::optional<json> value;
    // A missing value and an explicit null are treated alike: both reach setPref as no value.
    if (const json* v = member(message, "value"); v && !v->is_null()) value = *v;
    // The preferences as they are when the change has answered.
    PrefAnswer reply = [weak = weak_from_this(),
                        answer = std::move(answer)](std::optional<std::string> error) {
        // Looked up when the change completes, which may be long after this call has returned. If
        // the Bridge has ended meanwhile, the page gets an empty object for the preferences.
        auto self = weak.lock();
        answer(Reply::of({{"prefs", self && self->prefs ? self->prefs() : json::object()},
                          {"error", error ? json(*error) : json(nullptr)}}));
    };
    // Goes through the same reply as a real change, so the page finds "prefs" and "error" in it
    // either way. On success "error" is null.
    if (!setPref) return reply("Not available.");
    setPref(name->get<std::string>(), value, std::move(reply));
}

void Bridge::opWelcomeDone(const json&, Answer answer) {
    if (welcomeDone) welcomeDone();
    answer(Reply::none());
}

void Bridge::opDragPaths(const json&, Answer answer) {
    // Nothing fresh is an empty list, not a failure.
    answer(Reply::of(freshDragPaths()));
}

void Bridge::opDrag(const json&, Answer answer) {
    startWindowDrag();
    answer(Reply::none());
}

void Bridge::opZoom(const json&, Answer answer) {
    titlebarDoubleClick();
    answer(Reply::none());
}

// A secondary click on the title band: the window manager's menu, where the desktop has one.
void Bridge::opTitlebarMenu(const json&, Answer answer) {
    auto w = window.lock();
    auto view = webView.lock();
    if (w && view) w->showWindowMenu(view->lastSecondaryPress());
    answer(Reply::none());
}

// Null once the window is gone; the file panels are then asked to open without a parent.
GtkWindow* Bridge::parentWindow() const {
    auto w = window.lock();
    return w ? w->window() : nullptr;
}

void Bridge::opPickFiles(const json& message, Answer answer) {
    const auto panel = OpenPanel::fromPage(member(message, "options"));
    if (!panel) return answer(Reply::failure(panel.error()));
    // The answer travels with the callback and is given when the user has finished with the panel,
    // not when this method returns.
    panels_->pickFiles(parentWindow(), *panel,
                       [answer = std::move(answer)](std::vector<std::string> paths) {
                           answer(Reply::of(json(std::move(paths))));
                       });
}

void Bridge::opSaveText(const json& message, Answer answer) {
    const json* nameValue = member(message, "name");
    const json* textValue = member(message, "text");
    // A missing or mistyped name or text is not refused: the name falls back to "chat.txt" and the
    // text to an empty one.
    const std::string name =
        nameValue && nameValue->is_string() ? nameValue->get<std::string>() : "chat.txt";
    std::string text = textValue && textValue->is_string() ? textValue->get<std::string>() : "";
    // The page suggests a file name, never a folder: "../notes/a.txt" is offered as "a.txt". The
    // text is moved into the callback because it is written only after the user has chosen.
    panels_->chooseSavePath(
        parentWindow(), lastPathComponent(name),
        [answer = std::move(answer), text = std::move(text)](std::optional<std::string> path) {
            // Closing the panel without a choice is an ordinary outcome, so it answers saved:
            // false; a failure is kept for errors in writing.
            if (!path || path->empty()) return answer(Reply::of({{"saved", false}}));
            if (auto error = writeAtomically(*path, text)) return answer(Reply::failure(*error));
            // Reports the name the user settled on, which may differ from the suggestion, but not
            // the folder it is in.
            answer(Reply::of({{"saved", true}, {"name", lastPathComponent(*path)}}));
        });
}

std::vector<std::string> Bridge::freshDragPaths() const {
    auto view = webView.lock();
    const auto lastDragAt = view ? view->lastDragAt() : std::nullopt;
    // Age is counted from the view's last drag, not from the moment the paths were noted. The list
    // is not used up by asking, so repeated calls within the time get the same paths.
    if (!PagePolicy::dragIsFresh(lastDragAt, std::chrono::system_clock::now(), kDragFreshSeconds))
        return {};
    return dragPaths_;
}

void Bridge::startWindowDrag() {
    auto w = window.lock();
    auto view = webView.lock();
    // The move needs the mouse press that began it; without one on record nothing happens, though
    // the page is still answered.
    if (!w || !view || !view->lastMouseDown()) return;
    w->moveWithPointer(*view->lastMouseDown());
}

void Bridge::titlebarDoubleClick() {
    auto w = window.lock();
    if (!w) return;
    gchar* setting = nullptr;
    // GTK returns a copy of the setting that has to be freed, or leaves null when it has no value,
    // which is passed on as no setting.
    g_object_get(gtk_settings_get_default(), "gtk-titlebar-double-click", &setting, nullptr);
    const auto action = TitlebarClick::forSetting(setting ? std::optional<std::string_view>(setting)
                                                          : std::nullopt);
    // The text can go now: it was needed only to choose the action, which is a plain enum value.
    g_free(setting);
    // The window's own commands, as its buttons and the menu run them.
    switch (action) {
        case TitlebarClick::Action::minimize:
            w->activate("minimize");
            break;
        case TitlebarClick::Action::maximize:
            w->activate("maximize");
            break;
        case TitlebarClick::Action::none:
            break;
    }
}

}  // namespace nimbal

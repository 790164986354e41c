/*
 * Puts the shell commands of the application into a GActionMap as simple actions, all driven by
 * one table that pairs a name with a handler and an enabled test. make() builds the object, adds
 * the actions, then has the live state and the updater call sync(), which recomputes every enabled
 * flag. An activated action finds its row by name and runs the handler, which reads the live state
 * again and works through callbacks set by the owner. The About panel is built on demand,
 * presented again while it is open, and forgotten once it is destroyed.
 */
#include "StudioShell/Menus/ShellActions.h"

#include <optional>
#include <string>

#include "GLibBase/MainThread.h"
#include "ShellPolicy/AboutText.h"
#include "ShellPolicy/StatusSummary.h"
#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Bundle/ProductIcon.h"
#include "StudioShell/Updates/Updates.h"
#include "StudioShell/platform/Clipboard.h"
#include "StudioShell/platform/Desktop.h"
#include "StudioShell/platform/FileManager.h"
#include "StudioShell/platform/Weak.h"
#include "StudioShell/platform/XdgFolders.h"

namespace nimbal {

namespace {

// One hook for the whole process, shared by every ShellActions and empty until set. Returned by
// reference so that the setter can replace it.
std::function<void(GtkAboutDialog*)>& aboutHook() {
    static std::function<void(GtkAboutDialog*)> hook;
    return hook;
}

// What the application is, as its desktop entry says it.
constexpr const char* kAboutComments = "Run and chat with language models on this computer";

// The name the desktop's icon theme knows the application's icon by, if it has one.
std::optional<std::string> themedIconName(int size) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    // Without a default screen there is no theme to ask; the caller then falls back to the
    // bundle's own picture.
    if (!theme) return std::nullopt;
    // Looked up rather than asked for: the latter misses icons on the theme's own paths.
    for (const std::string& name : {Bundle::applicationId(), std::string("nimbal")}) {
        if (GtkIconInfo* info =
                gtk_icon_theme_lookup_icon(theme, name.c_str(), size, GtkIconLookupFlags(0))) {
            // Only the existence of the icon matters: the lookup hands over a reference, which is
            // dropped at once.
            g_object_unref(info);
            return name;
        }
    }
    return std::nullopt;
}

int currentYear() {
    GDateTime* now = g_date_time_new_now_local();
    const int year = g_date_time_get_year(now);
    g_date_time_unref(now);
    return year;
}

// "1.2 (2026.3)" as the panel shows it; either part alone when the other is missing.
std::string versionText(const std::string& shortVersion, const std::string& build) {
    // With "1.2" and an empty build this gives "1.2"; with only the build "2026.3" it gives
    // "2026.3"; equal parts are shown once, not as "1.2 (1.2)". Two empty parts give an empty
    // text.
    if (shortVersion.empty()) return build;
    if (build.empty() || build == shortVersion) return shortVersion;
    return shortVersion + " (" + build + ")";
}

}  // namespace

// One row per command: its action's name (without "app."), what it does, and when it is
// enabled. Adding a command is a row here and its handler.
struct ShellActions::Row {
    // Also the key by which the activate handler and sync() find the row's action again, so no two
    // rows may share a name.
    const char* name;
    void (ShellActions::*run)();
    bool (ShellActions::*enabled)() const;
};

const ShellActions::Row ShellActions::kRows[] = {
    {"about", &ShellActions::showAbout, &ShellActions::always},
    {"check-for-updates", &ShellActions::runCheck, &ShellActions::checkPossible},
    // Restart into a staged update; with none staged, a check of the user's own.
    {"install-update", &ShellActions::runInstall, &ShellActions::installPossible},
    {"reload", &ShellActions::runReload, &ShellActions::portKnown},
    {"show-window", &ShellActions::runShowWindow, &ShellActions::always},
    {"toggle-server", &ShellActions::runToggleServer, &ShellActions::portKnown},
    {"copy-server-address", &ShellActions::runCopyAddress, &ShellActions::addressKnown},
    {"copy-example-request", &ShellActions::runCopyExample, &ShellActions::exampleKnown},
    {"open-help", &ShellActions::runHelp, &ShellActions::always},
    {"show-data-folder", &ShellActions::revealData, &ShellActions::always},
    {"report-issue", &ShellActions::runReportIssue, &ShellActions::always},
    {"quit", &ShellActions::runQuit, &ShellActions::always},
};

// The observers are made from the shared pointer, which does not exist yet inside the constructor;
// hence the separate steps. The actions go in first, so that a sync() set off by an observer finds
// them.
std::shared_ptr<ShellActions> ShellActions::make(std::shared_ptr<LiveState> live,
                                                 std::shared_ptr<Updates> updates,
                                                 GActionMap* map) {
    std::shared_ptr<ShellActions> actions(new ShellActions(live, updates, map));
    actions->addActions();
    live->observe(weakly(actions, [](ShellActions& a) { a.sync(); }));
    if (updates) updates->observers.push_back(weakly(actions, [](ShellActions& a) { a.sync(); }));
    return actions;
}

// Only openAddress starts with a working default. The other callbacks start empty, and the code
// here tests each one before calling it.
ShellActions::ShellActions(std::shared_ptr<LiveState> live, std::shared_ptr<Updates> updates,
                           GActionMap* map)
    : openAddress([](const std::string& address) { DesktopServices::openURI(address); }),
      live_(std::move(live)),
      updates_(std::move(updates)),
      map_(GObjectPtr<GActionMap>::retain(map)) {
    assertMainThread();
}

// The signal handlers carry a plain `this`, and the actions outlive this object in the map, so the
// handlers must be disconnected before the members go.
ShellActions::~ShellActions() {
    // The actions stay in the map, doing nothing: taking them out would have their observers
    // ask an application that may have ended already.
    signals_.clear();
    // Before the destroy below, whose "destroy" signal would otherwise call back into an object
    // that is already ending.
    aboutDestroyed_.disconnect();
    if (about_) gtk_widget_destroy(about_);
}

void ShellActions::addActions() {
    for (const Row& row : kRows) {
        GSimpleAction* action = g_simple_action_new(row.name, nullptr);
        // One callback serves every row: its data slot carries `this`, so the row is found by the
        // name of the action that fired.
        const gulong id = g_signal_connect(
            action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                const char* name = g_action_get_name(G_ACTION(a));
                auto* actions = static_cast<ShellActions*>(self);
                for (const Row& r : kRows)
                    if (g_strcmp0(r.name, name) == 0) (actions->*r.run)();
            }),
            this);
        signals_.emplace_back(action, id);
        g_action_map_add_action(map_.get(), G_ACTION(action));
        // The map holds its own reference by now; this drops the one from creation.
        g_object_unref(action);
    }
    // A new GSimpleAction starts out enabled, so the real states are set at once. The owner has
    // not wired its callbacks yet at this point, and an unset canCheckForUpdates counts as yes
    // until the next sync().
    sync();
}

void ShellActions::setAboutTestHook(std::function<void(GtkAboutDialog*)> hook) {
    aboutHook() = std::move(hook);
}

// GSimpleAction ignores an activation while it is disabled, so a stale flag would swallow a
// command that has since become possible.
void ShellActions::activate(const char* name) {
    assertMainThread();
    // As enabled now, whatever was last announced.
    sync();
    g_action_group_activate_action(group(), name, nullptr);
}

void ShellActions::sync() {
    for (const Row& row : kRows) {
        // Looked up by name each time, since the map is shared and may hold something else, or
        // nothing, under that name; the type check covers both. Setting an unchanged flag sends no
        // notification.
        GAction* action = g_action_map_lookup_action(map_.get(), row.name);
        if (G_IS_SIMPLE_ACTION(action))
            g_simple_action_set_enabled(G_SIMPLE_ACTION(action), (this->*row.enabled)());
    }
}

bool ShellActions::checkPossible() const {
    return !canCheckForUpdates || canCheckForUpdates();
}

// Follows the same choice as runInstall(): a set installNow is enough by itself, otherwise the
// action is worth what a check is worth.
bool ShellActions::installPossible() const {
    return (updates_ && updates_->installNow) || checkPossible();
}

bool ShellActions::portKnown() const {
    auto backend = live_->backend();
    return backend && backend->port().has_value();
}

// Asks the same function that supplies the text to copy, so the action is enabled just when there
// was an address at the last sync().
bool ShellActions::addressKnown() const {
    return ServerText::baseURL(live_->server()).has_value();
}

bool ShellActions::exampleKnown() const {
    return ServerText::exampleRequest(live_->server()).has_value();
}

void ShellActions::runCheck() {
    if (checkForUpdates) checkForUpdates();
}

void ShellActions::runInstall() {
    // Decided when the command runs: if installNow has been cleared since the menu was updated,
    // the user gets a check instead.
    if (updates_ && updates_->installNow)
        updates_->installNow();
    else
        runCheck();
}

void ShellActions::runReload() {
    auto backend = live_->backend();
    if (!backend) return;
    // The port is read again here because the backend may have changed since the action was
    // enabled.
    if (auto port = backend->port(); port && reload) reload(*port);
}

void ShellActions::runShowWindow() {
    if (showMainWindow) showMainWindow();
}

void ShellActions::runToggleServer() {
    // Asks for the opposite of the state last reported: a server that is on gives
    // setServer(false).
    if (live_->hasBackend()) live_->setServer(!ServerText::isOn(live_->server()));
}

void ShellActions::runCopyAddress() {
    copy(ServerText::baseURL(live_->server()));
}

void ShellActions::runCopyExample() {
    copy(ServerText::exampleRequest(live_->server()));
}

void ShellActions::runHelp() {
    openRepoPage("/tree/main/docs/user");
}

void ShellActions::runReportIssue() {
    openRepoPage("/issues");
}

void ShellActions::runQuit() {
    if (quit) quit();
}

// The text can vanish between enabling the action and running it; the beep tells the user that
// nothing was copied, and the clipboard keeps what it had.
void ShellActions::copy(const std::optional<std::string>& text) {
    if (!text) {
        DesktopServices::beep();
        return;
    }
    Clipboard::setText(*text);
}

void ShellActions::openRepoPage(const std::string& suffix) {
    const std::string address = Product::repoURL() + suffix;
    // With an empty repository address the suffix stands alone, as in "/issues". That has no
    // scheme, so it is not a valid absolute URI and nothing is opened.
    if (!g_uri_is_valid(address.c_str(), G_URI_FLAGS_NONE, nullptr)) return;
    if (openAddress) openAddress(address);
}

std::filesystem::path ShellActions::dataFolder() const {
    if (auto backend = live_->backend()) {
        if (auto dir = backend->dataDir()) return std::filesystem::path(*dir);
    }
    return Xdg::dataHome() / Product::dataDirName();
}

void ShellActions::revealData() {
    assertMainThread();
    FileManager::reveal(dataFolder());
}

void ShellActions::showAbout() {
    assertMainThread();
    // A non-null about_ means the panel is still open. It is then only presented again, with the
    // texts and the parent it was built with.
    if (!about_) {
        const Bundle& bundle = Bundle::main();
        const std::string build = bundle.infoString("CFBundleVersion").value_or("");
        const std::string shortVersion =
            bundle.infoString("CFBundleShortVersionString").value_or("");
        const std::string copyright =
            AboutText::copyrightLine(build, currentYear(), Product::lab());
        about_ = gtk_about_dialog_new();
        auto* dialog = GTK_ABOUT_DIALOG(about_);
        gtk_about_dialog_set_program_name(dialog, Product::name().c_str());
        gtk_about_dialog_set_version(dialog, versionText(shortVersion, build).c_str());
        gtk_about_dialog_set_copyright(dialog, copyright.c_str());
        gtk_about_dialog_set_comments(dialog, kAboutComments);
        if (!Product::repoURL().empty())
            gtk_about_dialog_set_website(dialog, Product::repoURL().c_str());
        // As any application's About: its icon by name, at the dialog icon size; the bundle's
        // copy, at that size, only where the icon theme has none.
        int size = 48, unused = 0;
        // The size in pixels that GTK uses for dialog icons; the 48 set above remains if GTK does
        // not know it.
        gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &size, &unused);
        if (auto name = themedIconName(size)) {
            gtk_about_dialog_set_logo_icon_name(dialog, name->c_str());
        } else {
            if (auto icon = productIcon(size)) gtk_about_dialog_set_logo(dialog, icon.get());
        }
        // The logo is the product's mark: read by the product's name, not as an unnamed image.
        if (GObject* logo =
                gtk_widget_get_template_child(about_, GTK_TYPE_ABOUT_DIALOG, "logo_image"))
            atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(logo)),
                                Product::name().c_str());
        if (GtkWindow* parent = window ? window() : nullptr)
            gtk_window_set_transient_for(GTK_WINDOW(about_), parent);
        // Closing ends the panel; the next About makes a fresh one.
        g_signal_connect(about_, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         nullptr);
        // GTK owns a toplevel window, so about_ is a plain pointer and must be cleared however the
        // panel is destroyed, not just after a response. Otherwise the next About would present a
        // dead widget.
        aboutDestroyed_ = SignalConnection(
            about_, g_signal_connect(about_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                         static_cast<ShellActions*>(self)->about_ = nullptr;
                                     }),
                                     this));
    }
    gtk_window_present(GTK_WINDOW(about_));
    if (aboutHook()) aboutHook()(GTK_ABOUT_DIALOG(about_));
}

}  // namespace nimbal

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
#include "StudioShell/platform/Clipboard.h"
#include "StudioShell/platform/Desktop.h"
#include "StudioShell/platform/FileManager.h"
#include "StudioShell/platform/XdgFolders.h"

namespace nimbal {

namespace {

std::function<void(GtkAboutDialog*)>& aboutHook() {
    static std::function<void(GtkAboutDialog*)> hook;
    return hook;
}

int currentYear() {
    GDateTime* now = g_date_time_new_now_local();
    const int year = g_date_time_get_year(now);
    g_date_time_unref(now);
    return year;
}

// "1.2 (2026.3)" as the panel shows it; either part alone when the other is missing.
std::string versionText(const std::string& shortVersion, const std::string& build) {
    if (shortVersion.empty()) return build;
    if (build.empty() || build == shortVersion) return shortVersion;
    return shortVersion + " (" + build + ")";
}

}  // namespace

ShellActions::ShellActions(std::shared_ptr<LiveState> live)
    : openAddress([](const std::string& address) { DesktopServices::openURI(address); }),
      live_(std::move(live)) {
    assertMainThread();
}

ShellActions::~ShellActions() {
    aboutDestroyed_.disconnect();
    if (about_) gtk_widget_destroy(about_);
}

void ShellActions::setAboutTestHook(std::function<void(GtkAboutDialog*)> hook) {
    aboutHook() = std::move(hook);
}

void ShellActions::perform(ShellAction action) {
    assertMainThread();
    switch (action) {
        case ShellAction::about:
            showAbout();
            return;
        case ShellAction::checkForUpdates:
            if (checkForUpdates) checkForUpdates();
            return;
        case ShellAction::reloadInterface: {
            auto backend = live_->backend();
            if (!backend) return;
            if (auto port = backend->port(); port && reload) reload(*port);
            return;
        }
        case ShellAction::showMainWindow:
            if (showMainWindow) showMainWindow();
            return;
        case ShellAction::toggleServer:
            if (live_->hasBackend()) live_->setServer(!ServerText::isOn(live_->server()));
            return;
        case ShellAction::copyServerAddress:
            copy(ServerText::baseURL(live_->server()));
            return;
        case ShellAction::copyExampleRequest:
            copy(ServerText::exampleRequest(live_->server()));
            return;
        case ShellAction::openHelp:
            openRepoPage("/tree/main/docs/user");
            return;
        case ShellAction::showDataFolder:
            revealData();
            return;
        case ShellAction::reportIssue:
            openRepoPage("/issues");
            return;
    }
}

void ShellActions::copy(const std::optional<std::string>& text) {
    if (!text) {
        DesktopServices::beep();
        return;
    }
    Clipboard::setText(*text);
}

void ShellActions::openRepoPage(const std::string& suffix) {
    const std::string address = Product::repoURL() + suffix;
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
        if (auto icon = productIcon(128)) gtk_about_dialog_set_logo(dialog, icon.get());
        if (GtkWindow* parent = window ? window() : nullptr)
            gtk_window_set_transient_for(GTK_WINDOW(about_), parent);
        // Closing ends the panel; the next About makes a fresh one.
        g_signal_connect(about_, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         nullptr);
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

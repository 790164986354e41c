// The window's look: the page's theme on our widgets, the desktop's colour scheme for the page.
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/MainQueue.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";

// How long a first launch waits for the portal's colour scheme before the window is painted.
constexpr int kFirstSchemeTimeoutMs = 250;

GdkRGBA rgba(const Theme::Color& c) {
    return GdkRGBA{c.red, c.green, c.blue, 1.0};
}

GVariant* readSchemeMessage() {
    return g_variant_new("(ss)", kAppearance, "color-scheme");
}

// The mode a portal's ReadOne reply of "color-scheme" names; absent for no reply, "no
// preference" or anything else. Takes the reply.
std::optional<Theme::Mode> schemeOf(GVariant* reply) {
    if (!reply) return std::nullopt;
    std::optional<Theme::Mode> mode;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    // Some portals box the value twice.
    while (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        boxed = inner;
    }
    if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(boxed);
        if (scheme == 1) mode = Theme::Mode::dark;
        if (scheme == 2) mode = Theme::Mode::light;
    }
    if (boxed) g_variant_unref(boxed);
    g_variant_unref(reply);
    return mode;
}

}  // namespace

void MainWindow::startAppearance() {
    cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    // Read before we first set it for the page, which shares these settings.
    gboolean preferDark = FALSE;
    g_object_get(gtk_widget_get_settings(window_.get()), "gtk-application-prefer-dark-theme",
                 &preferDark, nullptr);
    desktopPrefersDark_ = preferDark;
    bus_ = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));

    // Nothing remembered yet: the desktop's look until the page says its own, so a first
    // launch on a light desktop never flashes a dark window. Not remembered either: only
    // the page's theme is.
    if (!defaults_->string(std::string(Theme::savedDefaultsKey))) theme_ = desktopModeNow();
    paint(theme_);
    watchPortal();
    watchGtkTheme();
    followSystemAppearance();
}

void MainWindow::watchGtkTheme() {
    // A desktop without a colour-scheme portal changes its look through the GTK theme
    // (XSETTINGS); the follow-up runs on its own main-loop turn, like the portal's.
    GtkSettings* settings = gtk_widget_get_settings(window_.get());
    signals_.emplace_back(
        settings, g_signal_connect(settings, "notify::gtk-theme-name",
                                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                                       auto* self = static_cast<MainWindow*>(data);
                                       MainQueue::post(weakly(
                                           self->shared_from_this(),
                                           [](MainWindow& w) { w.followSystemAppearance(); }));
                                   }),
                                   this));
}

void MainWindow::apply(Theme::Mode mode) {
    const std::string key(Theme::savedDefaultsKey);
    // Nothing remembered counts as a change: the next launch paints this theme, not the
    // desktop's.
    const auto saved = defaults_->string(key);
    if (!saved || Theme::savedFrom(saved) != mode)
        defaults_->set(nlohmann::json(std::string(Theme::rawValue(mode))), key);
    paint(mode);
}

void MainWindow::paint(Theme::Mode mode) {
    theme_ = mode;
    GtkStyleContext* style = gtk_widget_get_style_context(window_.get());
    gtk_style_context_remove_class(style, "nimbal-dark");
    gtk_style_context_remove_class(style, "nimbal-light");
    gtk_style_context_add_class(style, mode == Theme::Mode::light ? "nimbal-light" : "nimbal-dark");
    const GdkRGBA canvas = rgba(Theme::canvas(mode));
    if (webView_) webView_->setBackgroundColor(canvas);
    layoutWindowButtons();
}

Theme::Mode MainWindow::desktopModeNow() const {
    if (bus_) {
        // Not auto-started, as below; a portal that is there answers within a few ms.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_.get(), kPortalName, kPortalPath, kSettingsInterface, "ReadOne",
            readSchemeMessage(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
            kFirstSchemeTimeoutMs, nullptr, nullptr);
        if (auto mode = schemeOf(reply)) return *mode;
    }
    return gtkThemeMode();
}

Theme::Mode MainWindow::gtkThemeMode() const {
    gchar* name = nullptr;
    g_object_get(gtk_widget_get_settings(window_.get()), "gtk-theme-name", &name, nullptr);
    std::string theme = name ? name : "";
    g_free(name);
    std::transform(theme.begin(), theme.end(), theme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool dark = desktopPrefersDark_ ||
                      (theme.size() >= 5 && theme.compare(theme.size() - 5, 5, "-dark") == 0) ||
                      theme.find(":dark") != std::string::npos;
    return dark ? Theme::Mode::dark : Theme::Mode::light;
}

void MainWindow::applySystemMode(Theme::Mode mode) {
    // The engine derives prefers-color-scheme from the screen's GTK settings, the window's.
    GtkSettings* settings = gtk_widget_get_settings(window_.get());
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    const gboolean wanted = mode == Theme::Mode::dark;
    if (current != wanted)
        g_object_set(settings, "gtk-application-prefer-dark-theme", wanted, nullptr);
}

void MainWindow::watchPortal() {
    if (!bus_) return;
    auto* weak = new std::weak_ptr<MainWindow>(weak_from_this());
    portalSubscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            gpointer data) {
            // The handler does no work itself: the follow-up runs on its own main-loop turn.
            auto weak = *static_cast<std::weak_ptr<MainWindow>*>(data);
            MainQueue::post([weak] {
                if (auto self = weak.lock()) self->followSystemAppearance();
            });
        },
        weak, +[](gpointer data) { delete static_cast<std::weak_ptr<MainWindow>*>(data); });
}

void MainWindow::followSystemAppearance() {
    if (!bus_) {
        applySystemMode(gtkThemeMode());
        return;
    }
    // Not auto-started: a desktop that has a portal runs it already, and starting one just
    // for this would cost a process.
    g_dbus_connection_call(
        bus_.get(), kPortalName, kPortalPath, kSettingsInterface, "ReadOne", readSchemeMessage(),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, cancellable_.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::weak_ptr<MainWindow>> weak(
                static_cast<std::weak_ptr<MainWindow>*>(data));
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            auto self = weak->lock();
            if (!self) {
                if (reply) g_variant_unref(reply);
                return;
            }
            const std::optional<Theme::Mode> mode = schemeOf(reply);
            // No portal, or "no preference": the GTK theme decides.
            self->applySystemMode(mode.value_or(self->gtkThemeMode()));
        },
        new std::weak_ptr<MainWindow>(weak_from_this()));
}

}  // namespace nimbal

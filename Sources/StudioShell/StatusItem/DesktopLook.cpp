#include "StudioShell/StatusItem/DesktopLook.h"

#include "GLibBase/MainThread.h"

namespace nimbal {

DesktopLook::DesktopLook(std::function<void()> changed)
    : changed_(std::move(changed)), tone_(readTone()) {
    assertMainThread();
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    auto motion = +[](GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<DesktopLook*>(data);
        if (self->changed_) self->changed_();
    };
    auto theme = +[](GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<DesktopLook*>(data);
        self->tone_ = readTone();
        if (self->changed_) self->changed_();
    };
    signals_.emplace_back(settings, g_signal_connect(settings, "notify::gtk-enable-animations",
                                                     G_CALLBACK(motion), this));
    signals_.emplace_back(
        settings, g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(theme), this));
    signals_.emplace_back(settings,
                          g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                           G_CALLBACK(theme), this));
}

bool DesktopLook::reduceMotion() const {
    assertMainThread();
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean animations = TRUE;
    g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
    return !animations;
}

MarkTone DesktopLook::readTone() {
    if (!gdk_screen_get_default()) return MarkTone::light;
    // The best guess at a panel this process cannot see is that it follows the same theme: its
    // text colour is a window's foreground. A style context built from a bare widget path
    // matches none of the theme's rules (it reads the default white), so the colour comes from
    // a window that is never shown.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GdkRGBA fg{};
    gtk_style_context_get_color(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL, &fg);
    gtk_widget_destroy(window);
    const double luminance = 0.2126 * fg.red + 0.7152 * fg.green + 0.0722 * fg.blue;
    return luminance > 0.5 ? MarkTone::light : MarkTone::dark;
}

}  // namespace nimbal

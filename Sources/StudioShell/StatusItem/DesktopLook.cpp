#include "StudioShell/StatusItem/DesktopLook.h"

namespace nimbal {

DesktopLook::DesktopLook(std::function<void()> changed)
    : changed_(std::move(changed)), tone_(readTone()) {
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
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean animations = TRUE;
    g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
    return !animations;
}

MarkTone DesktopLook::readTone() {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return MarkTone::light;
    // The panel is drawn by the same theme: its text colour is the window's foreground.
    GtkWidgetPath* path = gtk_widget_path_new();
    gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
    GtkStyleContext* context = gtk_style_context_new();
    gtk_style_context_set_path(context, path);
    gtk_style_context_set_screen(context, screen);
    GdkRGBA fg{};
    gtk_style_context_get_color(context, GTK_STATE_FLAG_NORMAL, &fg);
    g_object_unref(context);
    gtk_widget_path_unref(path);
    const double luminance = 0.2126 * fg.red + 0.7152 * fg.green + 0.0722 * fg.blue;
    return luminance > 0.5 ? MarkTone::light : MarkTone::dark;
}

}  // namespace nimbal

#include "StudioShell/Bundle/ProductIcon.h"

#include <gtk/gtk.h>

#include "StudioShell/Bundle/Bundle.h"

namespace nimbal {

GObjectPtr<GdkPixbuf> productIcon(int size) {
    // A theme's icon follows the desktop (and a later icon set); the bundle's is the floor.
    if (GtkIconTheme* theme = gtk_icon_theme_get_default()) {
        for (const std::string& name : {Bundle::applicationId(), std::string("nimbal")}) {
            if (GdkPixbuf* icon = gtk_icon_theme_load_icon(theme, name.c_str(), size,
                                                           GTK_ICON_LOOKUP_FORCE_SIZE, nullptr))
                return GObjectPtr<GdkPixbuf>::adopt(icon);
        }
    }
    const auto resources = Bundle::main().resources();
    if (!resources) return {};
    const std::string file = (*resources / kProductIconFile).string();
    return GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_file_at_size(file.c_str(), size, size, nullptr));
}

}  // namespace nimbal

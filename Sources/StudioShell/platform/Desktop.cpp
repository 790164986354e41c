#include "StudioShell/platform/Desktop.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include "StudioShell/platform/SystemLog.h"

namespace nimbal::DesktopServices {

bool openURI(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return true;
    // The address itself stays out of the log: it may carry a query the user typed.
    SystemLog::write(std::string("[shell] no default handler opened an address: ") +
                     (error ? error->message : "unknown error"));
    g_clear_error(&error);
    return false;
}

void beep() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
}

}  // namespace nimbal::DesktopServices

/*
 * Builds and sends one desktop notification through the GApplication, with the product name filled
 * into its title and body. Clicks come back as application actions, so no callback is kept here.
 */
#include "StudioShell/App/BackgroundNotice.h"

#include "GLibBase/GObjectPtr.h"
#include "GLibBase/MainThread.h"
#include "StudioShell/Bundle/Product.h"

namespace nimbal {

std::string BackgroundNotice::title(const std::string& name) {
    return name + " is still running";
}

std::string BackgroundNotice::body(const std::string& name) {
    return "Its window is closed, but " + name +
           " keeps running in the background, and so does any model it has loaded. Open "
           "brings the window back; Quit stops it.";
}

void BackgroundNotice::post() {
    assertMainThread();
    // An absent or unregistered application returns before posted_ is set, so a later call can
    // still post.
    if (posted_ || !app_ || !g_application_get_is_registered(app_)) return;
    posted_ = true;
    const std::string name = Product::name();
    // The adopted reference is released at the end of the scope, since sending does not consume
    // it.
    auto notification = GObjectPtr<GNotification>::adopt(g_notification_new(title(name).c_str()));
    g_notification_set_body(notification.get(), body(name).c_str());
    // A click on the notice itself brings the window back, as Open does.
    g_notification_set_default_action(notification.get(), openAction);
    g_notification_add_button(notification.get(), "Open", openAction);
    g_notification_add_button(notification.get(), "Quit", quitAction);
    g_application_send_notification(app_, id, notification.get());
}

}  // namespace nimbal

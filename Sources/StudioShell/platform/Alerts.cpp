/*
 * Shows a message dialog without blocking and carries the caller's callback to the response signal
 * in a heap-allocated Pending. show() offers the alert to the hook first, when one is set; an
 * answer from there goes through the main queue and no dialog is built, so `done` is not called
 * from inside show() on either path.
 */
#include "StudioShell/platform/Alerts.h"

#include <memory>

#include "StudioShell/platform/MainQueue.h"

namespace nimbal::Alerts {
namespace {

std::function<std::optional<int>(const Alert&)>& hook() {
    static std::function<std::optional<int>(const Alert&)> h;
    return h;
}

struct Pending {
    std::function<void(int)> done;
    int buttons = 0;
};

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
    // Takes ownership back from the signal's data pointer, so Pending is freed on return.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    // GTK's own responses, such as closing the window, are negative and become -1; with two
    // buttons only 0 and 1 pass through.
    int index = (response >= 0 && response < pending->buttons) ? response : -1;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    pending->done(index);
}

}  // namespace

void show(GtkWindow* parent, Alert alert, std::function<void(int)> done) {
    if (hook()) {
        if (auto answer = hook()(alert)) {
            MainQueue::post([done = std::move(done), index = *answer] { done(index); });
            return;
        }
    }
    // The message goes in through "%s" because this parameter is a printf format, where a percent
    // sign in the text would be read as a directive.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        alert.style == Style::critical ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
        "%s", alert.message.c_str());
    if (!alert.informative.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 alert.informative.c_str());
    // Buttons answer their index; the first is the default, as on an alert sheet.
    for (size_t i = 0; i < alert.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
    if (!alert.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    auto* pending = new Pending{std::move(done), static_cast<int>(alert.buttons.size())};
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), pending);
    gtk_window_present(GTK_WINDOW(dialog));
}

void setTestHook(std::function<std::optional<int>(const Alert&)> h) {
    hook() = std::move(h);
}

}  // namespace nimbal::Alerts

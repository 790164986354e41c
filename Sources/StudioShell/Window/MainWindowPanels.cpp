// The page's panels: alert, confirm and prompt as message dialogs, file input as a chooser.
#include <string>
#include <tuple>
#include <vector>

#include "StudioShell/Window/MainWindow.h"
#include "StudioShell/platform/MainQueue.h"

namespace nimbal {

namespace {

// Kept inside a function, so there is one hook for the whole process, shared by all windows and
// empty until a test sets one.
std::function<void(GObject*)>& panelHook() {
    static std::function<void(GObject*)> hook;
    return hook;
}

// Splits a confirm message at each blank line: the first piece, and the rest joined again.
std::pair<std::string, std::string> splitConfirm(const std::string& message) {
    // Only the first blank line cuts: "Delete?\n\nIt is gone.\n\nSure?" is found at 7, giving
    // "Delete?" and, from 9 on, "It is gone.\n\nSure?" with its own blank line intact.
    const auto at = message.find("\n\n");
    // The empty second piece tells onScriptDialog to add no secondary text.
    if (at == std::string::npos) return {message, ""};
    return {message.substr(0, at), message.substr(at + 2)};
}

// One open script dialog: answered exactly once, when the dialog responds or goes away.
struct ScriptPanel {
    // A counted reference, handed over when the panel is made and dropped in the destructor.
    WebKitScriptDialog* dialog = nullptr;
    // Belongs to the message dialog; null unless this is a prompt.
    GtkWidget* entry = nullptr;
    bool answered = false;

    void answer(int response) {
        // The usual path comes here twice: the response handler answers, then destroys the dialog,
        // whose panel data answers "Cancel" on its way out. The flag keeps the first answer.
        if (answered) return;
        answered = true;
        // Anything but the OK button counts as "Cancel", including GTK_RESPONSE_DELETE_EVENT when
        // the dialog is closed from its frame.
        const bool ok = response == GTK_RESPONSE_OK;
        switch (webkit_script_dialog_get_dialog_type(dialog)) {
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                webkit_script_dialog_confirm_set_confirmed(dialog, ok);
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT:
                // Not setting a text on "Cancel" is what makes the page's prompt() null.
                if (ok)
                    webkit_script_dialog_prompt_set_text(dialog,
                                                         gtk_entry_get_text(GTK_ENTRY(entry)));
                break;
            default:
                break;
        }
        // The page's script waits in its alert, confirm or prompt until this call, so it comes
        // after the result is set.
        webkit_script_dialog_close(dialog);
    }
    // Answers before letting go of the reference, as the answer still uses the dialog. "Cancel"
    // never reads the entry, which may be gone by now.
    ~ScriptPanel() {
        answer(GTK_RESPONSE_CANCEL);
        webkit_script_dialog_unref(dialog);
    }
};

}  // namespace

void MainWindow::setPanelTestHook(std::function<void(GObject*)> hook) {
    panelHook() = std::move(hook);
}

// Needs webView_ to be set already. Both handlers return TRUE, which keeps WebKit from showing its
// own panel.
void MainWindow::connectPanels() {
    signals_.emplace_back(
        webView_->view(),
        g_signal_connect(
            webView_->view(), "script-dialog",
            G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
                return static_cast<MainWindow*>(data)->onScriptDialog(dialog);
            }),
            this));
    signals_.emplace_back(
        webView_->view(),
        g_signal_connect(webView_->view(), "run-file-chooser",
                         G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request,
                                        gpointer data) -> gboolean {
                             return static_cast<MainWindow*>(data)->onFileChooser(request);
                         }),
                         this));
}

void MainWindow::present(GObject* panel) {
    if (!panelHook()) return;
    // The panel may be answered and destroyed before the posted turn, so this reference keeps the
    // object valid until the hook has seen it.
    g_object_ref(panel);
    MainQueue::post([panel] {
        // Asked again, as the hook may have been cleared since the post.
        if (panelHook()) panelHook()(panel);
        g_object_unref(panel);
    });
}

// Returns while the dialog is still open; the answer comes later, from the ScriptPanel attached to
// it.
gboolean MainWindow::onScriptDialog(WebKitScriptDialog* dialog) {
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        // Leaving the page is never held up by a question.
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return TRUE;
    }
    // A panel over a hidden or minimised window could go unseen while the page waits for it.
    if (!isVisible()) showWindow();
    const std::string message = webkit_script_dialog_get_message(dialog);
    std::string text = message;
    std::string secondary;
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) std::tie(text, secondary) = splitConfirm(message);

    // The page's text goes in through "%s", so a percent sign in it is not read as a format.
    GtkWidget* alert = gtk_message_dialog_new(
        window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", text.c_str());
    if (!secondary.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s",
                                                 secondary.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert), "OK", GTK_RESPONSE_OK);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT)
        gtk_dialog_add_button(GTK_DIALOG(alert), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);

    // The extra reference keeps the request open after this handler returns.
    auto* panel = new ScriptPanel{webkit_script_dialog_ref(dialog)};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        panel->entry = gtk_entry_new();
        const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
        gtk_entry_set_text(GTK_ENTRY(panel->entry), initial ? initial : "");
        // Enter in the entry then gives the default response, OK.
        gtk_entry_set_activates_default(GTK_ENTRY(panel->entry), TRUE);
        gtk_widget_set_size_request(panel->entry, 280, 24);
        gtk_widget_set_halign(panel->entry, GTK_ALIGN_START);
        atk_object_set_name(gtk_widget_get_accessible(panel->entry), message.c_str());
        gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alert))),
                           panel->entry, FALSE, FALSE, 0);
        gtk_widget_show(panel->entry);
    }
    // The panel goes with the dialog, answering "Cancel" if nothing else did.
    g_object_set_data_full(
        G_OBJECT(alert), "nimbal-panel", panel,
        +[](gpointer p) { delete static_cast<ScriptPanel*>(p); });
    // The answer goes first because a prompt's text is read from the entry, which the destroy
    // takes down. The destroy also frees the panel, so nothing may use it afterwards.
    g_signal_connect(alert, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                         static_cast<ScriptPanel*>(p)->answer(response);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     panel);
    gtk_widget_show(alert);
    if (panel->entry) gtk_widget_grab_focus(panel->entry);
    present(G_OBJECT(alert));
    return TRUE;
}

gboolean MainWindow::onFileChooser(WebKitFileChooserRequest* request) {
    if (!isVisible()) showWindow();
    // The engine tells us whether several files may be chosen; it does not pass on a
    // request for folders, so files are what can be chosen.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, window(), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                         webkit_file_chooser_request_get_select_multiple(request));
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
        gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Held until the response, since the choice is made after this handler has returned.
    g_object_ref(request);
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            auto* request = static_cast<WebKitFileChooserRequest*>(data);
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                std::vector<const gchar*> paths;
                for (GSList* it = files; it; it = it->next)
                    paths.push_back(static_cast<gchar*>(it->data));
                // WebKit finds the end of the array by this null.
                paths.push_back(nullptr);
                webkit_file_chooser_request_select_files(request, paths.data());
                // The paths only point into this list, so it is freed after they have been handed
                // over.
                g_slist_free_full(files, g_free);
            } else {
                // Closing the chooser without a choice still has to answer the request.
                webkit_file_chooser_request_cancel(request);
            }
            g_object_unref(request);
            // Drops the reference gtk_file_chooser_native_new gave us; no parent widget owns a
            // native chooser.
            g_object_unref(native);
        }),
        request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    present(G_OBJECT(chooser));
    return TRUE;
}

}  // namespace nimbal

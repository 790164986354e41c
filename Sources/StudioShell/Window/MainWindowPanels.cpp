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

// One open script dialog: answered exactly once, when the panel responds or goes away.
struct ScriptPanel {
    std::shared_ptr<StudioWebView::ScriptDialog> dialog;
    GtkWidget* entry = nullptr;

    void answer(int response) {
        const bool ok = response == GTK_RESPONSE_OK;
        // The field is read only on "OK", while the panel is still there.
        dialog->answer(ok, ok && entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : "");
    }
    ~ScriptPanel() { answer(GTK_RESPONSE_CANCEL); }
};

}  // namespace

void MainWindow::setPanelTestHook(std::function<void(GObject*)> hook) {
    panelHook() = std::move(hook);
}

void MainWindow::connectPanels() {
    // They take `this`; the destructor takes them back, so they never outlive it.
    webView_->setOnScriptDialog(
        [this](std::shared_ptr<StudioWebView::ScriptDialog> d) { return onScriptDialog(d); });
    webView_->setOnFileRequest(
        [this](std::shared_ptr<StudioWebView::FileRequest> r) { return onFileRequest(r); });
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

bool MainWindow::onScriptDialog(const std::shared_ptr<StudioWebView::ScriptDialog>& dialog) {
    using Kind = StudioWebView::ScriptDialog::Kind;
    const Kind type = dialog->kind();
    if (type == Kind::leavePage) {
        // Leaving the page is never held up by a question.
        dialog->answer(true, {});
        return true;
    }
    if (!isVisible()) showWindow();
    const std::string message = dialog->message();
    std::string text = message;
    std::string secondary;
    if (type == Kind::confirm) std::tie(text, secondary) = splitConfirm(message);

    GtkWidget* alert = gtk_message_dialog_new(
        window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", text.c_str());
    if (!secondary.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s",
                                                 secondary.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert), "OK", GTK_RESPONSE_OK);
    if (type != Kind::alert)
        gtk_dialog_add_button(GTK_DIALOG(alert), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);

    auto* panel = new ScriptPanel{dialog};
    if (type == Kind::prompt) {
        panel->entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(panel->entry), dialog->defaultText().c_str());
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
    g_signal_connect(alert, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                         static_cast<ScriptPanel*>(p)->answer(response);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     panel);
    gtk_widget_show(alert);
    if (panel->entry) gtk_widget_grab_focus(panel->entry);
    present(G_OBJECT(alert));
    return true;
}

bool MainWindow::onFileRequest(const std::shared_ptr<StudioWebView::FileRequest>& request) {
    if (!isVisible()) showWindow();
    // The engine tells us whether several files may be chosen; it does not pass on a
    // request for folders, so files are what can be chosen.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, window(), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request->multiple());
    if (GtkFileFilter* filter = request->filter())
        gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    using Held = std::shared_ptr<StudioWebView::FileRequest>;
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            Held& request = *static_cast<Held*>(data);
            std::vector<std::string> paths;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                for (GSList* it = files; it; it = it->next)
                    paths.emplace_back(static_cast<gchar*>(it->data));
                g_slist_free_full(files, g_free);
            }
            request->choose(paths);
            g_object_unref(native);
        }),
        new Held(request), +[](gpointer data, GClosure*) { delete static_cast<Held*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    present(G_OBJECT(chooser));
    return true;
}

}  // namespace nimbal

// The window's commands as actions of the window ("win.maximize", "win.copy", ...): the main
// menu, the window buttons and the bridge's title-band operations activate them by name.
#include "StudioShell/Window/MainWindow.h"

namespace nimbal {

namespace {

struct WindowAction {
    const char* name;
    void (*run)(MainWindow& window, const char* argument);
    // The web engine's editing command, for the editing rows.
    const char* argument = nullptr;
};

void edit(MainWindow& window, const char* command) {
    // Before the web view is made there is nothing to edit.
    if (const auto& view = window.webView()) view->runEditingCommand(command);
}

// One row per command: its action's name and what it does.
const WindowAction kWindowActions[] = {
    {"close", [](MainWindow& w, const char*) { gtk_window_close(w.window()); }},
    {"minimize", [](MainWindow& w, const char*) { gtk_window_iconify(w.window()); }},
    {"maximize",
     [](MainWindow& w, const char*) {
         if (gtk_window_is_maximized(w.window()))
             gtk_window_unmaximize(w.window());
         else
             gtk_window_maximize(w.window());
     }},
    {"fullscreen",
     [](MainWindow& w, const char*) {
         if (w.isFullscreen())
             gtk_window_unfullscreen(w.window());
         else
             gtk_window_fullscreen(w.window());
     }},
    {"present", [](MainWindow& w, const char*) { gtk_window_present(w.window()); }},
    {"undo", edit, "Undo"},
    {"redo", edit, "Redo"},
    {"cut", edit, "Cut"},
    {"copy", edit, "Copy"},
    {"paste", edit, "Paste"},
    {"paste-as-plain-text", edit, "PasteAsPlainText"},
    {"select-all", edit, "SelectAll"},
};

}  // namespace

void MainWindow::addActions() {
    for (const WindowAction& row : kWindowActions) {
        GSimpleAction* action = g_simple_action_new(row.name, nullptr);
        const gulong id = g_signal_connect(
            action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                const char* name = g_action_get_name(G_ACTION(a));
                for (const WindowAction& r : kWindowActions)
                    if (g_strcmp0(r.name, name) == 0)
                        r.run(*static_cast<MainWindow*>(self), r.argument);
            }),
            this);
        // Ended with the window's other handlers, so nothing runs on a window object gone.
        signals_.emplace_back(action, id);
        g_action_map_add_action(G_ACTION_MAP(window_.get()), G_ACTION(action));
        g_object_unref(action);
    }
}

void MainWindow::activate(const char* action) {
    g_action_group_activate_action(G_ACTION_GROUP(window_.get()), action, nullptr);
}

}  // namespace nimbal

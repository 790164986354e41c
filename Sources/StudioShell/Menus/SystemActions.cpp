/*
 * Routes a menu selector by trying the editing table first, then the quit callback, then the
 * window commands. The first two return early, so they work even after the window is gone. Both
 * targets are held weakly and are locked anew on each call.
 */
#include "StudioShell/Menus/SystemActions.h"

#include <webkit2/webkit2.h>

#include <array>
#include <utility>

#include "StudioShell/Window/StudioWebView.h"

namespace nimbal {

namespace {

constexpr std::array<std::pair<std::string_view, const char*>, 7> kEditing{{
    {"undo:", WEBKIT_EDITING_COMMAND_UNDO},
    {"redo:", WEBKIT_EDITING_COMMAND_REDO},
    {"cut:", WEBKIT_EDITING_COMMAND_CUT},
    {"copy:", WEBKIT_EDITING_COMMAND_COPY},
    {"paste:", WEBKIT_EDITING_COMMAND_PASTE},
    {"pasteAsPlainText:", WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT},
    {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL},
}};

}  // namespace

SystemActions::SystemActions(std::weak_ptr<StudioWebView> view, GtkWindow* window,
                             std::function<void()> quit)
    : view_(std::move(view)), quit_(std::move(quit)) {
    g_weak_ref_init(&window_, window);
}

SystemActions::~SystemActions() {
    g_weak_ref_clear(&window_);
}

std::optional<std::string> SystemActions::editingCommand(std::string_view selector) {
    for (const auto& [name, command] : kEditing)
        if (name == selector) return std::string(command);
    return std::nullopt;
}

void SystemActions::perform(const std::string& selector) {
    // An editing selector ends here even when the view is gone, so it never reaches the window
    // branches.
    if (auto command = editingCommand(selector)) {
        if (auto view = view_.lock())
            webkit_web_view_execute_editing_command(view->view(), command->c_str());
        return;
    }
    if (selector == "terminate:") {
        if (quit_) quit_();
        return;
    }
    // The weak reference hands back a strong one, which keeps the window alive through a command
    // such as close. It must be matched by the unref at the end; the early return holds nothing to
    // release.
    auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&window_));
    if (!window) return;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // An unrealized window has no GdkWindow. Its state then counts as 0, so toggling asks for full
    // screen.
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (selector == "toggleFullScreen:") {
        if (state & GDK_WINDOW_STATE_FULLSCREEN)
            gtk_window_unfullscreen(window);
        else
            gtk_window_fullscreen(window);
    } else if (selector == "performMiniaturize:") {
        gtk_window_iconify(window);
    } else if (selector == "performZoom:") {
        if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
    } else if (selector == "performClose:") {
        gtk_window_close(window);
    } else if (selector == "arrangeInFront:") {
        gtk_window_present(window);
    }
    g_object_unref(window);
}

}  // namespace nimbal

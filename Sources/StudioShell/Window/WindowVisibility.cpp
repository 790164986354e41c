/*
 * Folds the window's map, state and visibility events into one yes-or-no answer and reports only
 * its changes. Each handler stores what its event tells, if anything, then calls update(), the one
 * place that compares the combined state with visible_ and runs the callback. The handlers hold
 * `this` as a raw pointer, so the object must outlive its connections in signals_.
 */
#include "StudioShell/Window/WindowVisibility.h"

#include "GLibBase/MainThread.h"

namespace nimbal {

WindowVisibility::WindowVisibility(GtkWindow* window, std::function<void(bool)> changed)
    : window_(window), changed_(std::move(changed)) {
    assertMainThread();
    GtkWidget* widget = GTK_WIDGET(window);
    // GDK delivers visibility events only to windows whose event mask asks for them.
    gtk_widget_add_events(widget, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
    auto mapped = +[](GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<WindowVisibility*>(data)->update();
        return FALSE;
    };
    auto state = +[](GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* self = static_cast<WindowVisibility*>(data);
        // new_window_state holds the full set of flags, not just the changed ones, so restoring
        // the window clears iconified_ here too.
        self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        self->update();
        return FALSE;
    };
    auto covered = +[](GtkWidget*, GdkEventVisibility* event, gpointer data) {
        auto* self = static_cast<WindowVisibility*>(data);
        self->obscured_ = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
        self->update();
        return FALSE;
    };
    signals_.emplace_back(widget,
                          g_signal_connect_after(widget, "map-event", G_CALLBACK(mapped), this));
    signals_.emplace_back(widget,
                          g_signal_connect_after(widget, "unmap-event", G_CALLBACK(mapped), this));
    signals_.emplace_back(
        widget, g_signal_connect_after(widget, "window-state-event", G_CALLBACK(state), this));
    signals_.emplace_back(widget, g_signal_connect_after(widget, "visibility-notify-event",
                                                         G_CALLBACK(covered), this));
    // Set without running the callback, so the owner reads visible() for the starting answer.
    visible_ = gtk_widget_get_mapped(widget);
}

void WindowVisibility::update() {
    const bool mapped = gtk_widget_get_mapped(GTK_WIDGET(window_));
    // A window that is mapped again starts uncovered until the server says otherwise.
    if (!mapped) obscured_ = false;
    const bool visible = mapped && !iconified_ && !obscured_;
    if (visible == visible_) return;
    // Stored before the call, so a callback that reads visible() gets the new answer.
    visible_ = visible;
    if (changed_) changed_(visible);
}

}  // namespace nimbal

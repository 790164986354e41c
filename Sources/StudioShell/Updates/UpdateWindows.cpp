/*
 * Builds one GTK window when it is first needed and refills it for each Screen it is given: a
 * heading, a message, a progress bar and a row of buttons. show() stores the Screen, and message()
 * and progress() answer from that stored copy, not from the widgets. A click or an attempt to
 * close the window goes through choose(), which passes the Screen's handler a button index, or -1
 * for closing. close() destroys the window and clears the stored Screen, so a later show() starts
 * with a new window.
 */
#include "StudioShell/Updates/UpdateWindows.h"

#include "GLibBase/MainThread.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/platform/RepeatingTimer.h"

namespace nimbal {

// The signal handlers hold a bare pointer to this object, so the window must not outlive it.
// close() asserts the main thread, so destruction belongs there too.
UpdateWindows::~UpdateWindows() {
    close();
}

void UpdateWindows::build() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_),
                         ("Software Update \u2014 " + Product::name()).c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), 420, -1);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // A dialog to a screen reader, which then reads its heading and message as it opens; a
    // plain window would be a frame, of which only the title and the focused button are read.
    atk_object_set_role(gtk_widget_get_accessible(window_), ATK_ROLE_DIALOG);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    heading_ = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(heading_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(heading_), TRUE);
    text_ = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(text_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(text_), TRUE);
    // Caps the natural width, so a long message wraps and grows downwards instead of widening the
    // window.
    gtk_label_set_max_width_chars(GTK_LABEL(text_), 56);
    bar_ = gtk_progress_bar_new();
    // The bar shows the check, the download and the preparing of an update alike.
    atk_object_set_name(gtk_widget_get_accessible(bar_), "Update progress");
    buttonBox_ = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttonBox_), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttonBox_), 6);
    gtk_box_pack_start(GTK_BOX(box), heading_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), text_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), bar_, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), buttonBox_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    // Shows the contents only; the window itself stays hidden until show() presents it.
    gtk_widget_show_all(box);
    signals_.emplace_back(window_,
                          g_signal_connect_swapped(window_, "delete-event",
                                                   G_CALLBACK(+[](UpdateWindows* w) -> gboolean {
                                                       w->choose(-1);
                                                       // TRUE stops GTK from destroying the window itself:
                                                       // it stays until the chosen handler calls close().
                                                       return TRUE;
                                                   }),
                                                   this));
    signals_.emplace_back(
        window_,
        g_signal_connect_swapped(
            window_, "notify::is-active", G_CALLBACK(+[](UpdateWindows* w) {
                // The property changes on losing focus as well as on gaining it; only gaining it
                // counts as attention.
                if (w->window_ && gtk_window_is_active(GTK_WINDOW(w->window_)) && w->onAttention)
                    w->onAttention();
            }),
            this));
}

void UpdateWindows::show(Screen screen) {
    assertMainThread();
    if (!window_) build();
    screen_ = std::move(screen);
    char* heading = g_markup_printf_escaped("<b>%s</b>", screen_.title.c_str());
    gtk_label_set_markup(GTK_LABEL(heading_), heading);
    g_free(heading);
    gtk_label_set_text(GTK_LABEL(text_), screen_.message.c_str());
    gtk_widget_set_visible(text_, !screen_.message.empty());
    // Stops the previous screen's pulsing before the bar is set up for this one.
    pulse_.reset();
    gtk_widget_set_visible(bar_, screen_.progress.has_value());
    // An absent progress hides the bar, a negative one such as -1 pulses it, and 0.25 fills a
    // quarter.
    if (screen_.progress && *screen_.progress < 0) {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar_));
        pulse_ = std::make_unique<RepeatingTimer>(
            0.12, [bar = bar_] { gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar)); });
    } else if (screen_.progress) {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), *screen_.progress);
    }
    for (GtkWidget* b : buttonWidgets_) gtk_widget_destroy(b);
    buttonWidgets_.clear();
    for (std::size_t i = 0; i < screen_.buttons.size(); ++i) {
        GtkWidget* button = gtk_button_new_with_label(screen_.buttons[i].c_str());
        // One handler serves all the buttons and reads the index back: with "Later" and "Install",
        // a click on "Install" chooses 1.
        g_object_set_data(G_OBJECT(button), "nimbal-index", GINT_TO_POINTER(i));
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                             static_cast<UpdateWindows*>(self)->choose(
                                 GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "nimbal-index")));
                         }),
                         this);
        gtk_container_add(GTK_CONTAINER(buttonBox_), button);
        gtk_widget_show(button);
        buttonWidgets_.push_back(button);
    }
    // The last button is the one the user most likely wants.
    if (!buttonWidgets_.empty()) {
        gtk_widget_set_can_default(buttonWidgets_.back(), TRUE);
        gtk_widget_grab_default(buttonWidgets_.back());
    }
    gtk_window_present(GTK_WINDOW(window_));
}

// Changes the current screen in place: the buttons stay and the window is not presented again.
void UpdateWindows::setProgress(double fraction, const std::string& message) {
    assertMainThread();
    if (!window_) return;
    screen_.progress = fraction;
    screen_.message = message;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), fraction);
    gtk_label_set_text(GTK_LABEL(text_), message.c_str());
}

void UpdateWindows::choose(int index) {
    // The handler may show the next screen or close the window; it runs last.
    auto chosen = screen_.chosen;
    // Called through a copy, because a handler that calls show() or close() replaces screen_ and
    // would destroy the stored function while it runs.
    if (chosen) chosen(index);
}

void UpdateWindows::close() {
    assertMainThread();
    // The timer holds a bare pointer to the bar, so it must go before the window does.
    pulse_.reset();
    if (!window_) return;
    signals_.clear();
    // The button handlers point at this object: they go with their buttons.
    gtk_widget_destroy(window_);
    // Marks the window as gone. The label and bar pointers keep their old addresses until build()
    // sets them again, so test window_ before using them.
    window_ = nullptr;
    buttonWidgets_.clear();
    screen_ = {};
}

std::string UpdateWindows::message() const {
    assertMainThread();
    return screen_.message;
}

std::optional<double> UpdateWindows::progress() const {
    assertMainThread();
    return screen_.progress;
}

bool UpdateWindows::press(const std::string& label) {
    assertMainThread();
    for (GtkWidget* b : buttonWidgets_) {
        if (label == gtk_button_get_label(GTK_BUTTON(b))) {
            gtk_button_clicked(GTK_BUTTON(b));
            // Returns at once: the click may have run show() or close(), which change the list
            // being walked.
            return true;
        }
    }
    return false;
}

}  // namespace nimbal

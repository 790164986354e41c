// The main window itself: building it, its title bar and our window buttons, and its saved frame.
#include "StudioShell/Window/MainWindow.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "ShellPolicy/WindowMetrics.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Bundle/ProductIcon.h"
#include "StudioShell/platform/DefaultsStore.h"
#include "StudioShell/platform/Weak.h"

namespace nimbal {

namespace {

// Frame writes wait this long for the move or resize to settle.
constexpr guint kFrameSaveDelayMs = 400;

// One style sheet for every window: the theme is a class on the window, so only our own
// widgets change with the page's theme. (The screen-wide GTK dark preference is what the
// page's prefers-color-scheme reads, so it stays with the desktop.)
void installStyleSheet() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::string css;
    for (Theme::Mode mode : {Theme::Mode::dark, Theme::Mode::light}) {
        const std::string cls = std::string(".nimbal-") + std::string(Theme::rawValue(mode));
        css += "window.nimbal-main" + cls + ", window.nimbal-main" + cls +
               " overlay { background-color: " + Theme::canvas(mode).cssHex() + "; }\n";
        css += "window.nimbal-main" + cls +
               ":backdrop button.nimbal-window-button { background-color: " +
               Theme::dim(mode).cssHex() + "; }\n";
    }
    css +=
        "window.nimbal-main button.nimbal-window-button { min-width: 12px; min-height: 12px;"
        " padding: 0; margin: 0; border-radius: 7px; background-image: none;"
        " box-shadow: none; outline: none; }\n"
        "window.nimbal-dark button.nimbal-window-button { border: 1px solid rgba(0,0,0,0.45); }\n"
        "window.nimbal-light button.nimbal-window-button { border: 1px solid rgba(0,0,0,0.18); }\n"
        "window.nimbal-main button.nimbal-close { background-color: #ff5f57; }\n"
        "window.nimbal-main button.nimbal-minimize { background-color: #febc2e; }\n"
        "window.nimbal-main button.nimbal-zoom { background-color: #28c840; }\n"
        "window.nimbal-main button.nimbal-window-button:active { opacity: 0.7; }\n"
        // The theme gives a title bar a height of its own; ours has none.
        ".nimbal-titlebar { min-height: 0; padding: 0; margin: 0; border: none;"
        " box-shadow: none; background: none; }\n";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

template <class F>
gulong connectTo(gpointer instance, const char* signal, F* handler, gpointer data,
                 bool after = false) {
    return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data,
                                 nullptr, after ? G_CONNECT_AFTER : GConnectFlags(0));
}

}  // namespace

std::optional<MainWindow::Frame> MainWindow::parseFrame(const std::string& text) {
    std::istringstream in(text);
    Frame f;
    if (!(in >> f.x >> f.y >> f.width >> f.height)) return std::nullopt;
    if (f.width <= 0 || f.height <= 0) return std::nullopt;
    return f;
}

std::string MainWindow::frameText(const Frame& f) {
    return std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.width) + " " +
           std::to_string(f.height);
}

std::shared_ptr<MainWindow> MainWindow::make(GtkApplication* app,
                                             std::shared_ptr<DefaultsStore> defaults,
                                             const StudioWebView::Options& webViewOptions) {
    std::shared_ptr<MainWindow> out(new MainWindow());
    out->defaults_ = std::move(defaults);
    out->theme_ = Theme::savedFrom(out->defaults_->string(std::string(Theme::savedDefaultsKey)));
    out->build(app, webViewOptions);
    return out;
}

void MainWindow::build(GtkApplication* app, const StudioWebView::Options& webViewOptions) {
    installStyleSheet();
    webView_ = StudioWebView::make(webViewOptions);

    window_ = GObjectPtr<GtkWidget>::retain(
        GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, "application", app, nullptr)));
    GtkWindow* win = window();
    gtk_window_set_title(win, Product::name().c_str());
    if (auto icon = productIcon(128)) gtk_window_set_icon(win, icon.get());
    gtk_style_context_add_class(gtk_widget_get_style_context(window_.get()), "nimbal-main");
    // An empty title bar: the window is client-side decorated and the page fills it.
    GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(titlebar), "nimbal-titlebar");
    gtk_widget_show(titlebar);
    gtk_window_set_titlebar(win, titlebar);

    GtkWidget* overlay = gtk_overlay_new();
    overlay_ = overlay;
    gtk_container_add(GTK_CONTAINER(overlay), webView_->widget());
    static const char* const kClasses[3] = {"nimbal-close", "nimbal-minimize", "nimbal-zoom"};
    static const char* const kTips[3] = {"Close", "Minimize", "Zoom"};
    for (int i = 0; i < 3; ++i) {
        GtkWidget* b = gtk_button_new();
        gtk_widget_set_size_request(b, kButtonSize, kButtonSize);
        gtk_widget_set_halign(b, GTK_ALIGN_START);
        gtk_widget_set_valign(b, GTK_ALIGN_START);
        gtk_widget_set_can_focus(b, FALSE);
        gtk_widget_set_tooltip_text(b, kTips[i]);
        atk_object_set_name(gtk_widget_get_accessible(b), kTips[i]);
        GtkStyleContext* style = gtk_widget_get_style_context(b);
        gtk_style_context_add_class(style, "nimbal-window-button");
        gtk_style_context_add_class(style, kClasses[i]);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), b);
        buttons_[i] = b;
    }
    gtk_container_add(GTK_CONTAINER(win), overlay);
    gtk_widget_show(overlay);
    for (GtkWidget* b : buttons_) gtk_widget_show(b);
    // Hidden until its first load ends.
    gtk_widget_hide(webView_->widget());

    signals_.emplace_back(
        buttons_[0], connectTo(
                         buttons_[0], "clicked",
                         +[](GtkButton*, gpointer w) { gtk_window_close(GTK_WINDOW(w)); }, win));
    signals_.emplace_back(
        buttons_[1], connectTo(
                         buttons_[1], "clicked",
                         +[](GtkButton*, gpointer w) { gtk_window_iconify(GTK_WINDOW(w)); }, win));
    signals_.emplace_back(buttons_[2], connectTo(
                                           buttons_[2], "clicked",
                                           +[](GtkButton*, gpointer w) {
                                               if (gtk_window_is_maximized(GTK_WINDOW(w)))
                                                   gtk_window_unmaximize(GTK_WINDOW(w));
                                               else
                                                   gtk_window_maximize(GTK_WINDOW(w));
                                           },
                                           win));

    // The minimum belongs to the content: geometry hints would also count the client-side
    // frame, and GTK passes the content's request on to the window manager as the minimum.
    gtk_widget_set_size_request(overlay, static_cast<int>(WindowMetrics::minWidth),
                                static_cast<int>(WindowMetrics::minHeight));
    restoreFrame();

    if (const char* bench = std::getenv("NIMBAL_BENCH"); bench && std::string(bench) == "1") {
        gtk_window_set_keep_above(win, TRUE);
        gtk_window_stick(win);
    }

    auto on = [this](gpointer instance, const char* signal, auto* handler, bool after = false) {
        signals_.emplace_back(instance, connectTo(instance, signal, handler, this, after));
    };
    // Closing hides: the window and its page live for the whole process.
    on(
        window_.get(), "delete-event", +[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
            auto* self = static_cast<MainWindow*>(data);
            self->saveFrameNow();
            gtk_widget_hide(w);
            if (self->onHidden_) self->onHidden_();
            return TRUE;
        });
    on(
        window_.get(), "configure-event", +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            static_cast<MainWindow*>(data)->scheduleFrameSave();
            return FALSE;
        });
    on(
        window_.get(), "size-allocate",
        +[](GtkWidget*, GdkRectangle*, gpointer data) {
            static_cast<MainWindow*>(data)->layoutTrafficLights();
        },
        true);
    on(
        window_.get(), "window-state-event",
        +[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
            auto* self = static_cast<MainWindow*>(data);
            const bool was = self->fullscreen_;
            self->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
            if (was && !self->fullscreen_) self->layoutTrafficLights();
            return FALSE;
        });
    on(
        window_.get(), "notify::is-active", +[](GObject* w, GParamSpec*, gpointer data) {
            if (gtk_window_is_active(GTK_WINDOW(w)))
                static_cast<MainWindow*>(data)->layoutTrafficLights();
        });
    connectPanels();
    webView_->setOnLoadEnded(
        weakly(shared_from_this(), [](MainWindow& self, const StudioWebView::LoadEnd& end) {
            if (!self.viewShown_) {
                self.viewShown_ = true;
                gtk_widget_show(self.webView_->widget());
            }
            if (self.onLoadEnded_) self.onLoadEnded_(end);
        }));

    startAppearance();
    layoutTrafficLights();
}

MainWindow::~MainWindow() {
    saveFrameNow();
    signals_.clear();
    if (webView_) webView_->setOnLoadEnded(nullptr);
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
    if (portalSubscription_ && bus_)
        g_dbus_connection_signal_unsubscribe(bus_.get(), portalSubscription_);
    if (window_) gtk_widget_destroy(window_.get());
}

void MainWindow::restoreFrame() {
    GtkWindow* win = window();
    const auto text = defaults_->string(WindowMetrics::frameDefaultsKey());
    const auto frame = text ? parseFrame(*text) : std::nullopt;
    if (!frame) {
        gtk_window_set_default_size(win, static_cast<int>(WindowMetrics::defaultWidth),
                                    static_cast<int>(WindowMetrics::defaultHeight));
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        return;
    }
    savedFrame_ = frameText(*frame);
    gtk_window_set_default_size(win, std::max(frame->width, int(WindowMetrics::minWidth)),
                                std::max(frame->height, int(WindowMetrics::minHeight)));
    // Wayland gives windows no position of their own choosing: size only there.
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_.get())))
        gtk_window_move(win, frame->x, frame->y);
    else
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
}

void MainWindow::scheduleFrameSave() {
    if (frameTimer_) return;
    frameTimer_ = g_timeout_add(
        kFrameSaveDelayMs,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<MainWindow*>(data);
            self->frameTimer_ = 0;
            self->saveFrameNow();
            return G_SOURCE_REMOVE;
        },
        this);
}

void MainWindow::saveFrameNow() {
    if (frameTimer_) g_source_remove(frameTimer_);
    frameTimer_ = 0;
    // Only a frame the user can see is worth restoring; a full-screen one is not a frame.
    if (!window_ || !gtk_widget_get_mapped(window_.get()) || fullscreen_) return;
    Frame f;
    gtk_window_get_position(window(), &f.x, &f.y);
    gtk_window_get_size(window(), &f.width, &f.height);
    const std::string text = frameText(f);
    if (savedFrame_ == text) return;
    savedFrame_ = text;
    defaults_->set(nlohmann::json(text), WindowMetrics::frameDefaultsKey());
}

void MainWindow::layoutTrafficLights() {
    if (!window_ || fullscreen_) return;
    const auto points = WindowMetrics::trafficLights(kButtonSize, kButtonSize, kButtonSpacing);
    for (size_t i = 0; i < buttons_.size(); ++i) {
        GtkWidget* b = buttons_[i];
        if (!b) return;
        const int x = static_cast<int>(std::lround(points[i].x));
        const int top = static_cast<int>(std::lround(points[i].top));
        // Only real changes: this also runs inside size-allocate.
        if (gtk_widget_get_margin_start(b) != x) gtk_widget_set_margin_start(b, x);
        if (gtk_widget_get_margin_top(b) != top) gtk_widget_set_margin_top(b, top);
    }
}

void MainWindow::showWindow() {
    GtkWindow* win = window();
    gtk_window_deiconify(win);
    gtk_window_present_with_time(win, activationTime());
    if (!gtk_widget_has_focus(webView_->widget())) gtk_widget_grab_focus(webView_->widget());
}

guint32 MainWindow::activationTime() const {
    // GTK would otherwise use the time of the user's last input to this application, which
    // a window manager that guards focus takes as stale: a second launch, a crash sheet or
    // the status menu asking for the window would then only flash it. On X11 the request
    // carries the time it is made; elsewhere the toolkit's activation token is used.
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    if (gdk && GDK_IS_X11_WINDOW(gdk) && gtk_widget_get_realized(window_.get()))
        return gdk_x11_get_server_time(gdk);
    return GDK_CURRENT_TIME;
}

bool MainWindow::isVisible() const {
    if (!window_ || !gtk_widget_get_visible(window_.get())) return false;
    // Shown but minimised is not visible: whatever needs the user must bring it back first.
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    return !gdk || !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

void MainWindow::setMenuBar(GtkWidget* bar) {
    if (!bar || !overlay_) return;
    // Over the page's own title bar rather than above it, so showing it never resizes the page.
    gtk_widget_set_halign(bar, GTK_ALIGN_FILL);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), bar);
}

}  // namespace nimbal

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
        const std::string canvas = Theme::canvas(mode).cssHex();
        css += "window.nimbal-main" + cls + ", window.nimbal-main" + cls +
               " overlay { background-color: " + canvas + "; }\n";
        // Without a compositor the theme draws a light frame to resize by; ours keeps the
        // frame (and so the resize edges) in the canvas colour, so it reads as the page.
        css += "window.nimbal-main" + cls + ".solid-csd decoration { background-color: " + canvas +
               "; border-color: " + canvas + "; box-shadow: none; }\n";
        // The theme's title buttons, their symbols in a colour that reads on the canvas: the
        // canvas follows the page's theme, the GTK theme the desktop's.
        css += "window.nimbal-main" + cls +
               " headerbar.nimbal-window-buttons button.titlebutton { color: " +
               Theme::dim(mode).cssHex() + "; -gtk-icon-shadow: none; text-shadow: none; }\n";
    }
    css +=
        // The bars only carry the buttons: the theme's title-button look, none of the title
        // bar's own background, height or padding.
        "headerbar.nimbal-window-buttons { min-height: 0; padding: 0; margin: 0; border: none;"
        " box-shadow: none; background: none; }\n"
        "headerbar.nimbal-window-buttons button.titlebutton { margin: 0; }\n"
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
                                             std::shared_ptr<DefaultsStore> defaults) {
    std::shared_ptr<MainWindow> out(new MainWindow());
    out->defaults_ = std::move(defaults);
    out->theme_ = Theme::savedFrom(out->defaults_->string(std::string(Theme::savedDefaultsKey)));
    out->build(app);
    return out;
}

std::shared_ptr<MainWindow> MainWindow::make(GtkApplication* app,
                                             std::shared_ptr<DefaultsStore> defaults,
                                             const StudioWebView::Options& webViewOptions) {
    auto out = make(app, std::move(defaults));
    out->attachWebView(webViewOptions);
    return out;
}

void MainWindow::build(GtkApplication* app) {
    installStyleSheet();

    window_ = GObjectPtr<GtkWidget>::retain(
        GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, "application", app, nullptr)));
    GtkWindow* win = window();
    setTitle(Product::name());
    if (auto icon = productIcon(128)) gtk_window_set_icon(win, icon.get());
    gtk_style_context_add_class(gtk_widget_get_style_context(window_.get()), "nimbal-main");
    // An empty title bar: the window is client-side decorated and the page fills it.
    GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(titlebar), "nimbal-titlebar");
    gtk_widget_show(titlebar);
    gtk_window_set_titlebar(win, titlebar);

    GtkWidget* overlay = gtk_overlay_new();
    overlay_ = overlay;
    for (size_t side = 0; side < buttonBars_.size(); ++side) {
        // A header bar element, so that themes which style only a header bar's title buttons
        // style these too; it is not the window's title bar.
        GtkWidget* bar = gtk_header_bar_new();
        GtkStyleContext* style = gtk_widget_get_style_context(bar);
        gtk_style_context_add_class(style, "titlebar");
        gtk_style_context_add_class(style, "nimbal-window-buttons");
        gtk_style_context_add_class(style, side == 0 ? "nimbal-start" : "nimbal-end");
        g_object_set(bar, "spacing", kButtonGap, nullptr);
        // No title of its own: the bar is only as wide as its buttons.
        GtkWidget* noTitle = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), noTitle);
        gtk_header_bar_set_has_subtitle(GTK_HEADER_BAR(bar), FALSE);
        atk_object_set_name(gtk_widget_get_accessible(bar), "Window buttons");
        gtk_widget_set_halign(bar, side == 0 ? GTK_ALIGN_START : GTK_ALIGN_END);
        gtk_widget_set_valign(bar, GTK_ALIGN_START);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
        buttonBars_[side] = bar;
    }
    // The main menu, when it shows, takes its room above the page rather than over it.
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    column_ = column;
    gtk_box_pack_end(GTK_BOX(column), overlay, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(win), column);
    gtk_widget_show(overlay);
    gtk_widget_show(column);
    addActions();
    buildButtons();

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
            static_cast<MainWindow*>(data)->layoutWindowButtons();
        },
        true);
    on(
        window_.get(), "window-state-event",
        +[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
            auto* self = static_cast<MainWindow*>(data);
            const bool was = self->fullscreen_;
            self->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
            if (was != self->fullscreen_) {
                // Full screen has no title bar: the buttons go, and the page gets the room.
                for (GtkWidget* bar : self->buttonBars_)
                    gtk_widget_set_visible(bar, !self->fullscreen_);
                self->updatePageStyle();
            }
            if (was && !self->fullscreen_) self->layoutWindowButtons();
            if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) self->updateMaximizeIcon();
            return FALSE;
        });
    on(
        window_.get(), "notify::is-active", +[](GObject* w, GParamSpec*, gpointer data) {
            if (gtk_window_is_active(GTK_WINDOW(w)))
                static_cast<MainWindow*>(data)->layoutWindowButtons();
        });
    // The desktop's button layout, followed as it changes.
    on(
        gtk_widget_get_settings(window_.get()), "notify::gtk-decoration-layout",
        +[](GObject*, GParamSpec*, gpointer data) {
            static_cast<MainWindow*>(data)->buildButtons();
        });

    startAppearance();
    layoutWindowButtons();
}

void MainWindow::attachWebView(const StudioWebView::Options& options) {
    if (webView_) return;
    webView_ = StudioWebView::make(options);
    if (!webView_) return;
    // Under the window buttons, hidden until its first load ends.
    gtk_container_add(GTK_CONTAINER(overlay_), webView_->widget());
    gtk_widget_hide(webView_->widget());

    auto on = [this](gpointer instance, const char* signal, auto* handler) {
        signals_.emplace_back(instance, connectTo(instance, signal, handler, this));
    };
    // A pending move from the title band starts once the pointer has travelled.
    on(
        webView_->widget(), "motion-notify-event",
        +[](GtkWidget* view, GdkEventMotion* event, gpointer data) -> gboolean {
            auto* self = static_cast<MainWindow*>(data);
            if (!self->pendingMove_) return FALSE;
            if (!(event->state & GDK_BUTTON1_MASK)) {
                self->pendingMove_.reset();
                return FALSE;
            }
            const StudioWebView::MouseDown press = *self->pendingMove_;
            if (!gtk_drag_check_threshold(view, int(press.rootX), int(press.rootY),
                                          int(event->x_root), int(event->y_root)))
                return FALSE;
            self->pendingMove_.reset();
            gtk_window_begin_move_drag(self->window(), static_cast<gint>(press.button),
                                       static_cast<gint>(press.rootX),
                                       static_cast<gint>(press.rootY), event->time);
            return FALSE;
        });
    on(
        webView_->widget(), "button-release-event",
        +[](GtkWidget*, GdkEventButton*, gpointer data) -> gboolean {
            static_cast<MainWindow*>(data)->pendingMove_.reset();
            return FALSE;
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

    // What was set on the window before the view came, the view takes now.
    paint(theme_);
    updatePageStyle();
    if (gtk_window_is_active(window())) gtk_widget_grab_focus(webView_->widget());
}

MainWindow::~MainWindow() {
    saveFrameNow();
    signals_.clear();
    if (webView_) {
        webView_->setOnLoadEnded(nullptr);
        webView_->setOnScriptDialog(nullptr);
        webView_->setOnFileRequest(nullptr);
    }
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
    gtk_window_get_size(window(), &f.width, &f.height);
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_.get()))) {
        gtk_window_get_position(window(), &f.x, &f.y);
    } else if (auto saved = savedFrame_ ? parseFrame(*savedFrame_) : std::nullopt) {
        // Wayland tells no window where it is: keep the place an X11 session saved.
        f.x = saved->x;
        f.y = saved->y;
    }
    const std::string text = frameText(f);
    if (savedFrame_ == text) return;
    savedFrame_ = text;
    defaults_->set(nlohmann::json(text), WindowMetrics::frameDefaultsKey());
}

GtkWidget* MainWindow::makeButton(DecorationLayout::Button kind) {
    struct Look {
        const char* styleClass;
        const char* icon;
        const char* name;
        // The window's action the button runs.
        const char* action;
    };
    static constexpr Look kLooks[] = {
        {"close", "window-close-symbolic", "Close", "close"},
        {"minimize", "window-minimize-symbolic", "Minimize", "minimize"},
        {"maximize", "window-maximize-symbolic", "Maximize", "maximize"},
    };
    const Look& look = kLooks[static_cast<int>(kind)];
    GtkWidget* b = gtk_button_new();
    GtkStyleContext* style = gtk_widget_get_style_context(b);
    gtk_style_context_add_class(style, "titlebutton");
    gtk_style_context_add_class(style, look.styleClass);
    gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
    gtk_widget_set_can_focus(b, FALSE);
    gtk_button_set_image(GTK_BUTTON(b),
                         gtk_image_new_from_icon_name(look.icon, GTK_ICON_SIZE_MENU));
    atk_object_set_name(gtk_widget_get_accessible(b), look.name);
    // The button lives inside the window it acts on, so the window outlives the handler.
    g_object_set_data(G_OBJECT(b), "nimbal-action", const_cast<char*>(look.action));
    g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer w) {
                         g_action_group_activate_action(G_ACTION_GROUP(w),
                                                        static_cast<const char*>(g_object_get_data(
                                                            G_OBJECT(button), "nimbal-action")),
                                                        nullptr);
                     }),
                     window());
    gtk_widget_show_all(b);
    return b;
}

void MainWindow::buildButtons() {
    gchar* setting = nullptr;
    g_object_get(gtk_widget_get_settings(window_.get()), "gtk-decoration-layout", &setting,
                 nullptr);
    std::optional<std::string> text;
    if (setting) text = setting;
    g_free(setting);
    if (!buttons_.empty() && text == layoutSetting_) return;
    layoutSetting_ = text;
    layout_ = DecorationLayout::parse(text.value_or(""));

    for (auto& [kind, widget] : buttons_) gtk_widget_destroy(widget);
    buttons_.clear();
    const std::vector<DecorationLayout::Button>* sides[2] = {&layout_.start, &layout_.end};
    for (size_t side = 0; side < 2; ++side) {
        // Packed from the side's outer edge, so the bar's (empty) title stays innermost.
        const auto& kinds = *sides[side];
        for (size_t i = 0; i < kinds.size(); ++i) {
            const auto kind = side == 0 ? kinds[i] : kinds[kinds.size() - 1 - i];
            GtkWidget* b = makeButton(kind);
            if (side == 0)
                gtk_header_bar_pack_start(GTK_HEADER_BAR(buttonBars_[side]), b);
            else
                gtk_header_bar_pack_end(GTK_HEADER_BAR(buttonBars_[side]), b);
            buttons_.emplace_back(kind, b);
        }
        gtk_widget_set_visible(buttonBars_[side], !sides[side]->empty() && !fullscreen_);
    }
    updateMaximizeIcon();
    layoutWindowButtons();
    updatePageStyle();
}

GtkWidget* MainWindow::windowButton(DecorationLayout::Button kind) const {
    for (const auto& [k, widget] : buttons_)
        if (k == kind) return widget;
    return nullptr;
}

void MainWindow::updateMaximizeIcon() {
    GtkWidget* maximize = windowButton(DecorationLayout::Button::maximize);
    if (!maximize) return;
    // GDK's state, not GtkWindow's: this runs in window-state-event before GtkWindow's own
    // handler has taken the new state.
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    const bool maximized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
    gtk_image_set_from_icon_name(GTK_IMAGE(gtk_button_get_image(GTK_BUTTON(maximize))),
                                 maximized ? "window-restore-symbolic" : "window-maximize-symbolic",
                                 GTK_ICON_SIZE_MENU);
    atk_object_set_name(gtk_widget_get_accessible(maximize), maximized ? "Restore" : "Maximize");
}

namespace {

// A button's size as the theme draws it.
std::pair<int, int> buttonSize(GtkWidget* button) {
    int width = 0, height = 0;
    gtk_widget_get_preferred_width(button, nullptr, &width);
    gtk_widget_get_preferred_height(button, nullptr, &height);
    return {width, height};
}

}  // namespace

void MainWindow::layoutWindowButtons() {
    if (!window_ || fullscreen_ || buttons_.empty()) return;
    const std::vector<DecorationLayout::Button>* sides[2] = {&layout_.start, &layout_.end};
    for (size_t side = 0; side < 2; ++side) {
        if (sides[side]->empty()) continue;
        const auto [width, height] = buttonSize(windowButton(sides[side]->front()));
        // The first button of each side sits at the inset from that side; the rest follow
        // at the spacing, all centred in the band.
        const auto points = WindowMetrics::titleButtons(static_cast<int>(sides[side]->size()),
                                                        height, width + kButtonGap);
        GtkWidget* bar = buttonBars_[side];
        const int inset = static_cast<int>(std::lround(points.front().x));
        const int top = static_cast<int>(std::lround(points.front().top));
        // Only real changes: this also runs inside size-allocate.
        if (side == 0 && gtk_widget_get_margin_start(bar) != inset)
            gtk_widget_set_margin_start(bar, inset);
        if (side == 1 && gtk_widget_get_margin_end(bar) != inset)
            gtk_widget_set_margin_end(bar, inset);
        if (gtk_widget_get_margin_top(bar) != top) gtk_widget_set_margin_top(bar, top);
    }
}

std::pair<int, int> MainWindow::buttonRoom() const {
    if (fullscreen_) return {0, 0};
    const std::vector<DecorationLayout::Button>* sides[2] = {&layout_.start, &layout_.end};
    int room[2] = {0, 0};
    for (size_t side = 0; side < 2; ++side) {
        const int count = static_cast<int>(sides[side]->size());
        if (count == 0) continue;
        const int width = buttonSize(windowButton(sides[side]->front())).first;
        // The buttons, with the inset before them and again after them.
        const int inset = static_cast<int>(WindowMetrics::windowButtonLeading);
        room[side] = inset + count * width + (count - 1) * kButtonGap + inset;
    }
    return {room[0], room[1]};
}

void MainWindow::updatePageStyle() {
    const auto [start, end] = buttonRoom();
    std::string css = DecorationLayout::pageStyle(start, end);
    if (!webView_ || css == pageStyle_) return;
    pageStyle_ = std::move(css);
    // A user style sheet is there from the first paint of every load, and the engine applies
    // a replacement to the page that is showing.
    webView_->setPageStyleSheet(pageStyle_);
}

void MainWindow::moveWithPointer(const StudioWebView::MouseDown& press) {
    pendingMove_.reset();
    GdkWindow* gdk = webView_ ? gtk_widget_get_window(webView_->widget()) : nullptr;
    GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    GdkModifierType mask = GdkModifierType(0);
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    // The page's message comes after the press: the button may be up already.
    if (!(mask & GDK_BUTTON1_MASK)) return;
    pendingMove_ = press;
}

bool MainWindow::showWindowMenu(const GdkEvent* press) {
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    if (!gdk || !press) return false;
    GdkEvent* copy = gdk_event_copy(press);
    const bool shown = gdk_window_show_window_menu(gdk, copy);
    gdk_event_free(copy);
    return shown;
}

void MainWindow::showWindow() {
    GtkWindow* win = window();
    gtk_window_deiconify(win);
    gtk_window_present_with_time(win, activationTime());
    if (webView_ && !gtk_widget_has_focus(webView_->widget()))
        gtk_widget_grab_focus(webView_->widget());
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

void MainWindow::setTitle(const std::string& title) {
    if (!window_ || g_strcmp0(gtk_window_get_title(window()), title.c_str()) == 0) return;
    gtk_window_set_title(window(), title.c_str());
}

void MainWindow::setMenuBar(GtkWidget* bar) {
    if (!bar || !column_) return;
    // Above the page, not over it: while it shows, the page starts below it, so neither the
    // page's title band nor its controls are covered.
    gtk_widget_set_halign(bar, GTK_ALIGN_FILL);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(column_), bar, FALSE, FALSE, 0);
}

}  // namespace nimbal

#pragma once
// The shell's one window: a client-side decorated GtkApplicationWindow whose whole content is
// the web view, with the desktop's window buttons (which, in what order and on which side as
// gtk-decoration-layout says, in the theme's title-button style) over the 48 px title bar band
// the page draws. Its colours follow the theme the page reports; the page's
// prefers-color-scheme follows the desktop. It also answers the page's alert, confirm, prompt
// and file input.
// One class over four files: MainWindow.cpp (the window, its buttons and frame),
// MainWindowActions.cpp (the window's commands as "win." actions), MainWindowAppearance.cpp
// (theme and colour scheme) and MainWindowPanels.cpp (the panels).
#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "GLibBase/GObjectPtr.h"
#include "ShellPolicy/DecorationLayout.h"
#include "ShellPolicy/Theme.h"
#include "StudioShell/Window/StudioWebView.h"

namespace nimbal {

class DefaultsStore;

class MainWindow : public std::enable_shared_from_this<MainWindow> {
public:
    // A saved window frame, "x y width height" in the defaults.
    struct Frame {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Frame&) const = default;
    };
    // The first four whole numbers of the text (later ones, as an older release wrote them,
    // are ignored); absent unless all four are there and the size is positive.
    static std::optional<Frame> parseFrame(const std::string& text);
    static std::string frameText(const Frame& frame);

    // The gap between two window buttons of one side.
    static constexpr int kButtonGap = 6;

    // Builds the window hidden and without its web view, which is the slow part to make:
    // the window can be on screen before it. `app` may be null (tests). The theme starts as
    // the one saved in `defaults`.
    static std::shared_ptr<MainWindow> make(GtkApplication* app,
                                            std::shared_ptr<DefaultsStore> defaults);
    // The same with its web view attached at once.
    static std::shared_ptr<MainWindow> make(GtkApplication* app,
                                            std::shared_ptr<DefaultsStore> defaults,
                                            const StudioWebView::Options& webViewOptions);
    // Makes the web view and puts it in the window, hidden until its first load ends; it
    // takes the window's theme and page style. Once only; without a web engine the window
    // stays without a view.
    void attachWebView(const StudioWebView::Options& webViewOptions);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return GTK_WINDOW(window_.get()); }
    // Null until attachWebView.
    const std::shared_ptr<StudioWebView>& webView() const { return webView_; }
    // The window buttons the desktop's layout asks for, as they are now.
    const DecorationLayout::Layout& decorationLayout() const { return layout_; }
    // One window button, or null when the layout has none of that kind.
    GtkWidget* windowButton(DecorationLayout::Button button) const;
    // The room the buttons take at the start and the end of the title band (0 for none, and
    // in full screen), as the page is told it.
    std::pair<int, int> buttonRoom() const;

    // The remembered theme; with none (a first launch), the desktop's appearance when the
    // window was made, so its first frame is neither darker nor lighter than the desktop.
    Theme::Mode theme() const { return theme_; }
    // The window's colours and buttons take the page's theme; "ResolvedTheme" is written only
    // when it changes (or holds nothing yet). Never touches the page.
    void apply(Theme::Mode mode);
    // Makes the page's prefers-color-scheme follow the desktop: the portal's colour scheme
    // when a portal answers, else the GTK theme's dark variant. Runs again when either
    // changes.
    void followSystemAppearance();
    // Puts the window buttons back in the band; nothing in full screen.
    void layoutWindowButtons();
    // Hands the window to the window manager to move once the pointer, still pressed since
    // `press`, has gone past the drag threshold (as a title bar does, so a double click stays
    // a double click). Nothing when the button is already up.
    void moveWithPointer(const StudioWebView::MouseDown& press);
    // Opens the window manager's menu for a press on the title band, where the desktop has
    // one; false where it has none.
    bool showWindowMenu(const GdkEvent* press);
    // Brings the window back: restores it when minimised, raises and activates it with the
    // time of this request, and focuses the web view.
    void showWindow();
    // Shown and not minimised.
    bool isVisible() const;
    // The title, which is also the window's name to a screen reader; set only when it
    // changes, so a screen reader is not told of a new name that is the old one.
    void setTitle(const std::string& title);
    bool isFullscreen() const { return fullscreen_; }
    // Puts the main menu's bar above the page (it shows and hides itself); while it shows,
    // the page starts below it.
    void setMenuBar(GtkWidget* bar);
    // Writes a pending frame change now instead of when its short delay runs out.
    void saveFrameNow();
    // Runs one of the window's actions by name ("maximize", "minimize", "copy", ...), as
    // "win." + name does from the menu; a disabled or unknown one does nothing.
    void activate(const char* action);

    // After each load of the view ends, once the view is shown (it starts hidden).
    void setOnLoadEnded(std::function<void(const StudioWebView::LoadEnd&)> callback) {
        onLoadEnded_ = std::move(callback);
    }
    // Closing only hides the window; this is told after it is hidden.
    void setOnHidden(std::function<void()> callback) { onHidden_ = std::move(callback); }

    // Test-only: sees each panel (a GtkMessageDialog, or the GtkFileChooserNative) once it is
    // shown, on a later main-loop turn, and may answer it.
    static void setPanelTestHook(std::function<void(GObject* panel)> hook);

private:
    MainWindow() = default;

    // The window and its frame.
    void build(GtkApplication* app);
    // The window's commands, each an action of the window (a GtkApplicationWindow is an
    // action map): close, minimize, maximize, fullscreen, present and the web view's editing.
    void addActions();
    void restoreFrame();
    // The buttons from gtk-decoration-layout, built again when it changes.
    void buildButtons();
    GtkWidget* makeButton(DecorationLayout::Button button);
    void updateMaximizeIcon();
    // Tells the page how much of each side of the band the buttons take.
    void updatePageStyle();
    void scheduleFrameSave();
    guint32 activationTime() const;

    // Appearance: reads the desktop's preference, paints the first theme, follows the portal.
    void startAppearance();
    // The window's colours and buttons in `mode`, remembering nothing.
    void paint(Theme::Mode mode);
    void applySystemMode(Theme::Mode mode);
    Theme::Mode gtkThemeMode() const;
    // The desktop's appearance now: the portal's colour scheme when one answers at once,
    // else the GTK theme's.
    Theme::Mode desktopModeNow() const;
    void watchPortal();
    void watchGtkTheme();

    // The page's panels: connects the view's dialog and file-chooser requests.
    void connectPanels();
    bool onScriptDialog(const std::shared_ptr<StudioWebView::ScriptDialog>& dialog);
    bool onFileRequest(const std::shared_ptr<StudioWebView::FileRequest>& request);
    void present(GObject* panel);

    std::shared_ptr<DefaultsStore> defaults_;
    GObjectPtr<GtkWidget> window_;
    std::shared_ptr<StudioWebView> webView_;
    // The start and end side's buttons, each side in a bar of its own over the page.
    std::array<GtkWidget*, 2> buttonBars_{};  // owned by the window
    std::vector<std::pair<DecorationLayout::Button, GtkWidget*>> buttons_;
    DecorationLayout::Layout layout_;
    std::optional<std::string> layoutSetting_;
    std::string pageStyle_;
    GtkWidget* column_ = nullptr;   // owned by the window: the menu bar above the overlay
    GtkWidget* overlay_ = nullptr;  // owned by the window
    std::vector<SignalConnection> signals_;
    Theme::Mode theme_ = Theme::Mode::dark;
    bool fullscreen_ = false;
    bool viewShown_ = false;
    guint frameTimer_ = 0;
    std::optional<std::string> savedFrame_;
    // A press on the title band that becomes a move once the pointer travels.
    std::optional<StudioWebView::MouseDown> pendingMove_;
    // The desktop's own dark preference, read before we first set it for the page.
    bool desktopPrefersDark_ = false;
    GObjectPtr<GDBusConnection> bus_;
    guint portalSubscription_ = 0;
    GObjectPtr<GCancellable> cancellable_;
    std::function<void(const StudioWebView::LoadEnd&)> onLoadEnded_;
    std::function<void()> onHidden_;
};

}  // namespace nimbal

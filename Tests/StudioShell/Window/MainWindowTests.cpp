/*
 * Opens a real window with its web view on a test display and checks what a user or a page could
 * observe: position, size, painted pixels, title, focus, clipboard and the answers to scripts.
 * Tests that need a window first build a test::Gui, then make the window over a DefaultsStore from
 * it, so what one window saves reaches the next through the defaults on disk. GTK, the window
 * manager and the page act only as the main loop turns, so an effect is awaited with
 * test::runMainLoopUntil before exact values are compared. Where nothing should change, the value
 * is read once, because a poll would pass at once and prove nothing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "ShellPolicy/MenuTable.h"
#include "ShellPolicy/PageScripts.h"
#include "ShellPolicy/Theme.h"
#include "ShellPolicy/WindowMetrics.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Harness/WindowManager.h"
#include "StudioShell/Harness/WindowTestSupport.h"
#include "StudioShell/Window/MainWindow.h"

using namespace nimbal;
using namespace std::chrono_literals;

namespace {

constexpr int kScreenWidth = 1920;  // the size GuiSession gives its display
constexpr int kScreenHeight = 1200;

// The content area (what the user sees as the window) on the screen.
GdkRectangle contentRect(MainWindow& w) {
    // The window's single child is measured instead of the GtkWindow, whose own allocation can
    // include decoration around the content, such as a shadow.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(w.window()));
    auto [x, y] = test::screenOrigin(content);
    return {x, y, gtk_widget_get_allocated_width(content),
            gtk_widget_get_allocated_height(content)};
}

// A resize is a request that takes effect some turns of the main loop later, so the size is
// polled. The result is false when the wait runs out; callers whose later arithmetic depends on
// the size must assert it.
bool waitForSize(MainWindow& w, int width, int height) {
    return test::runMainLoopUntil([&] {
        GdkRectangle r = contentRect(w);
        return r.width == width && r.height == height;
    });
}

// Returns once the window is mapped, which does not yet mean its final size or place: callers that
// use coordinates wait with waitForSize as well. The result of the wait is dropped, so a window
// that never maps shows up as a failure in the calling test.
std::shared_ptr<MainWindow> shownWindow(test::Gui& gui, std::shared_ptr<DefaultsStore> d) {
    auto w = MainWindow::make(nullptr, std::move(d), gui.viewOptions());
    w->showWindow();
    test::runMainLoopUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->window())); });
    return w;
}

}  // namespace

TEST(MainWindow, FirstLaunchIsCentredAtTheDefaultSizeAndCannotShrinkBelowTheMinimum) {
    test::Gui gui;
    auto w = shownWindow(gui, gui.defaults());
    ASSERT_TRUE(waitForSize(*w, 1400, 900))
        << contentRect(*w).width << "x" << contentRect(*w).height;
    GdkRectangle r = contentRect(*w);
    // A 1400 by 900 window centred on the display starts at x 260 and y 150, and 260 + 700 gives
    // 960, half of 1920. The tolerance of one pixel allows for rounding in the halves.
    EXPECT_NEAR(r.x + r.width / 2, kScreenWidth / 2, 1);
    EXPECT_NEAR(r.y + r.height / 2, kScreenHeight / 2, 1);
    EXPECT_STREQ(gtk_window_get_title(w->window()), Product::name().c_str());

    // Both dimensions are asked for below the minimum, so each one has to be held at its own
    // limit: 400 becomes 900 and 300 becomes 600.
    gtk_window_resize(w->window(), 400, 300);
    // The smallest size it may take, and no smaller.
    EXPECT_TRUE(waitForSize(*w, 900, 600));
    int width = 0, height = 0;
    // GTK's own idea of the window size has to agree with the content's allocation measured above.
    gtk_window_get_size(w->window(), &width, &height);
    EXPECT_EQ(width, 900);
    EXPECT_EQ(height, 600);
}

// The title is the window's name to a screen reader, which announces each change of it: the
// same title again is no change.
TEST(MainWindow, SetsItsTitleOnlyWhenItChanges) {
    test::Gui gui;
    auto w = MainWindow::make(nullptr, gui.defaults());
    int changes = 0;
    // GTK notifies on each title set, even to the same text, so this counter shows whether
    // setTitle compared the texts first. The swapped connection hands the handler the address of
    // the counter as its first argument.
    const gulong id = g_signal_connect_swapped(w->window(), "notify::title",
                                               G_CALLBACK(+[](int* n) { ++*n; }), &changes);
    // The window already carries the product's name from its construction, so this call must count
    // as no change.
    w->setTitle(Product::name());
    EXPECT_EQ(changes, 0);
    const std::string named = "Qwen2.5-7B-Instruct \u2014 " + Product::name();
    w->setTitle(named);
    w->setTitle(named);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(gtk_window_get_title(w->window()), named);
    w->setTitle(Product::name());
    EXPECT_EQ(changes, 2);
    EXPECT_STREQ(gtk_window_get_title(w->window()), Product::name().c_str());
    // The handler holds the address of a local that goes out of scope before the window does, so
    // it is disconnected while both still exist.
    g_signal_handler_disconnect(w->window(), id);
}

TEST(MainWindow, SavesItsFrameOnMoveAndResizeAndRestoresIt) {
    test::Gui gui;
    auto defaults = gui.defaults();
    // The saved text is x, y, width and height, in that order. It must be in the store before the
    // window is made, since that is when the frame is restored.
    defaults->set(nlohmann::json("120 90 1000 700"), WindowMetrics::frameDefaultsKey());
    {
        auto w = shownWindow(gui, defaults);
        ASSERT_TRUE(waitForSize(*w, 1000, 700));
        int x = 0, y = 0;
        gtk_window_get_position(w->window(), &x, &y);
        EXPECT_EQ(x, 120);
        EXPECT_EQ(y, 90);

        // The move and the resize are separate requests, so a frame with only one of them applied
        // may be saved in between. The wait below is for the text that has both.
        gtk_window_move(w->window(), 200, 150);
        gtk_window_resize(w->window(), 1100, 750);
        // Written to disk without any help from us: read it back as another store would.
        EXPECT_TRUE(test::runMainLoopUntil([&] {
            return gui.defaults()->string(WindowMetrics::frameDefaultsKey()) == "200 150 1100 750";
        })) << gui.defaults()->string(WindowMetrics::frameDefaultsKey()).value_or("(none)");
    }
    // The inner scope has released the first window's handle by now, and this store is a new one,
    // so the frame can come only from what was written to disk.
    auto again = shownWindow(gui, gui.defaults());
    EXPECT_TRUE(waitForSize(*again, 1100, 750));
    int x = 0, y = 0;
    gtk_window_get_position(again->window(), &x, &y);
    EXPECT_EQ(x, 200);
    EXPECT_EQ(y, 150);
}

TEST(MainWindow, FrameTextReadsTheFirstFourNumbers) {
    // A frame needs four leading numbers and a width that is not zero; anything else gives no
    // frame. The origin may be negative, and further numbers are ignored: "-5 0 1200 800 0 0 1920
    // 1080" reads as -5, 0, 1200, 800.
    struct Case {
        const char* text;
        std::optional<MainWindow::Frame> frame;
    } cases[] = {
        {"10 20 900 600", MainWindow::Frame{10, 20, 900, 600}},
        {"-5 0 1200 800 0 0 1920 1080", MainWindow::Frame{-5, 0, 1200, 800}},
        {"10 20 900", std::nullopt},
        {"10 20 0 600", std::nullopt},
        {"a b c d", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MainWindow::parseFrame(c.text), c.frame);
    }
    // Writing gives just the four numbers, so the longer form accepted above is not reproduced.
    EXPECT_EQ(MainWindow::frameText({-5, 0, 1200, 800}), "-5 0 1200 800");
}

// Where one button is in the content area.
GdkRectangle buttonRect(MainWindow& w, GtkWidget* button) {
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(w.window()));
    int x = -1, y = -1;
    // When the two widgets have no common ancestor or are not realized, GTK stores nothing and the
    // -1 values stay. No expected position is negative, so the caller's comparison then fails.
    gtk_widget_translate_coordinates(button, content, 0, 0, &x, &y);
    return {x, y, gtk_widget_get_allocated_width(button), gtk_widget_get_allocated_height(button)};
}

void setDecorationLayout(const char* layout) {
    // These settings belong to the whole process, not to one window. In the layout text, names
    // before the colon go to the start side and names after it to the end side.
    g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", layout, nullptr);
}

TEST(MainWindow, ButtonsFollowTheDesktopsLayoutAndSitInTheBandAfterAResize) {
    using B = DecorationLayout::Button;
    test::Gui gui;
    setDecorationLayout("close,minimize,maximize:");
    auto w = shownWindow(gui, gui.defaults());
    // The width is fixed at 1000 because the expected positions of the end buttons below are
    // counted back from that number.
    gtk_window_resize(w->window(), 1000, 700);
    ASSERT_TRUE(waitForSize(*w, 1000, 700));

    // "menu" names no button of this window, so it must add nothing and shift nothing. The empty
    // layout must leave no buttons at all, which also proves that those of the row before are
    // taken away.
    struct Case {
        const char* layout;
        std::vector<B> start, end;
    } cases[] = {
        {"close,minimize,maximize:", {B::close, B::minimize, B::maximize}, {}},
        {"menu:minimize,maximize,close", {}, {B::minimize, B::maximize, B::close}},
        {"maximize:close", {B::maximize}, {B::close}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        setDecorationLayout(c.layout);  // followed live
        const auto wanted = [&](B kind) {
            return std::count(c.start.begin(), c.start.end(), kind) +
                       std::count(c.end.begin(), c.end.end(), kind) >
                   0;
        };
        // Laid out again: exactly the layout's buttons exist, mapped with a size.
        ASSERT_TRUE(test::runMainLoopUntil([&] {
            // Until the new layout is applied, windowButton still answers for the old one, so
            // presence is compared for all three kinds, including those that must be absent. A
            // width of 1 or less means that GTK has not given the button its real size yet.
            for (B kind : {B::close, B::minimize, B::maximize}) {
                GtkWidget* b = w->windowButton(kind);
                if ((b != nullptr) != wanted(kind)) return false;
                if (b && (!gtk_widget_get_mapped(b) || gtk_widget_get_allocated_width(b) <= 1))
                    return false;
            }
            return true;
        }));
        for (B kind : {B::close, B::minimize, B::maximize}) {
            const bool wanted = std::count(c.start.begin(), c.start.end(), kind) +
                                std::count(c.end.begin(), c.end.end(), kind);
            // Asked for again in each row instead of kept, since a change of layout may remove or
            // replace the widgets.
            GtkWidget* b = w->windowButton(kind);
            EXPECT_EQ(b != nullptr, wanted) << int(kind);
            if (b) {
                EXPECT_TRUE(gtk_widget_get_mapped(b)) << int(kind);
                // The theme's title button, not a widget of our own look.
                EXPECT_TRUE(
                    gtk_style_context_has_class(gtk_widget_get_style_context(b), "titlebutton"));
            }
        }
        // Each side: the first button at the inset from its side, the rest at one spacing,
        // in the layout's order, all centred in the 48 px band.
        for (const auto* side : {&c.start, &c.end}) {
            // The sides are told apart by address. Comparing their contents would not work for the
            // empty layout, where both lists are equal.
            const bool atStart = side == &c.start;
            for (size_t i = 0; i < side->size(); ++i) {
                SCOPED_TRACE(i);
                GtkWidget* b = w->windowButton((*side)[i]);
                ASSERT_TRUE(b);
                const GdkRectangle r = buttonRect(*w, b);
                // One step is a button's width plus the gap, which holds only while the buttons of
                // a side are equally wide.
                const int spacing = r.width + MainWindow::kButtonGap;
                const int n = static_cast<int>(side->size());
                // Start buttons count up from 16; end buttons count back from the right edge. With
                // three end buttons, a width of 30 and a gap of 6, say, the step is 36 and the
                // positions are 882, 918 and 954, so the last one ends at 984, 16 short of 1000.
                const int x = atStart ? 16 + int(i) * spacing
                                      : 1000 - 16 - r.width - (n - 1 - int(i)) * spacing;
                EXPECT_EQ(r.x, x);
                EXPECT_NEAR(r.y + r.height / 2.0, WindowMetrics::titlebarHeight / 2, 1)
                    << "centred in the band";
                // The bounds catch a button squeezed to almost nothing or stretched to fill the
                // band, both of which could still be centred.
                EXPECT_GT(r.height, 12);
                EXPECT_LT(r.height, 48);
            }
        }
    }
}

TEST(MainWindow, CloseHidesTheWindowAndTellsTheOwner) {
    test::Gui gui;
    setDecorationLayout(":minimize,maximize,close");
    auto w = shownWindow(gui, gui.defaults());
    // The view stays hidden until a load ends, and a hidden widget could not hold the focus that
    // is checked at the end.
    ASSERT_TRUE(test::loadHTMLAndWait(*w, "<p>x</p>"));
    int told = 0;
    w->setOnHidden([&] { ++told; });
    GtkWidget* close = w->windowButton(DecorationLayout::Button::close);
    ASSERT_TRUE(close);
    auto [bx, by] = test::screenOrigin(close);
    // The click goes to screen coordinates, so the button has to be hit where it is really drawn;
    // calling its handler directly would not show that.
    test::clickAt(bx + gtk_widget_get_allocated_width(close) / 2,
                  by + gtk_widget_get_allocated_height(close) / 2);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return told == 1; }));
    EXPECT_FALSE(w->isVisible());
    // Closing only hides: the same object is shown again with its page, and the focus returns to
    // the view so that typing goes to the page.
    w->showWindow();
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->window())); }));
    EXPECT_EQ(gtk_window_get_focus(w->window()), w->webView()->widget());
}

namespace {

std::optional<std::string> clipboardText() {
    // This call runs the main loop until the clipboard's owner has answered. It gives null when
    // there is no text, and otherwise a string that the caller must free.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
}

void click(GtkWidget* widget) {
    // The widget must already be mapped and have its size, because the click point is its origin
    // on screen plus half its width and height.
    auto [x, y] = test::screenOrigin(widget);
    test::clickAt(x + gtk_widget_get_allocated_width(widget) / 2,
                  y + gtk_widget_get_allocated_height(widget) / 2);
}

}  // namespace

// The window's commands are actions of the window, run by name by the menu, the window
// buttons and the bridge alike.
TEST(MainWindow, ItsActionsEditThePageAndActOnTheWindow) {
    test::Gui gui;
    // Maximising and minimising are requests that a window manager carries out, so without one
    // running the waits below would run out.
    test::WindowManager wm(gui.home.home() / "wm.log");
    setDecorationLayout(":minimize,maximize,close");
    auto w = shownWindow(gui, gui.defaults());
    ASSERT_TRUE(test::loadHTMLAndWait(*w, "<body><p>shell copy check</p></body>"));
    std::vector<std::string> missing;
    // Each menu item whose action starts with "win." needs a matching action on the window, or it
    // would do nothing. The group knows the names without the prefix, so four characters are
    // skipped: "win.copy" is looked up as "copy".
    for (const auto& spec : MenuTable::menus(Product::name()))
        for (const auto& i : spec.items())
            if (const auto* named = i.action().asAction();
                named && named->name.rfind("win.", 0) == 0)
                if (!g_action_group_has_action(G_ACTION_GROUP(w->window()),
                                               named->name.c_str() + 4))
                    missing.push_back(named->name);
    // The message is evaluated only on failure, when the list has an entry, so front() is not
    // called on an empty list.
    EXPECT_TRUE(missing.empty()) << missing.front();

    // The order matters: copy takes the selection that select-all made. The page handles both
    // later, so the clipboard is polled.
    w->activate("select-all");
    w->activate("copy");
    EXPECT_TRUE(test::runMainLoopUntil([] { return clipboardText() == "shell copy check"; }, 10s))
        << clipboardText().value_or("(nothing)");

    // The maximise button and the action are one toggle.
    GtkWidget* maximize = w->windowButton(DecorationLayout::Button::maximize);
    ASSERT_TRUE(maximize);
    // Its glyph follows the window's state: restore while maximised.
    auto glyph = [&] {
        // The name still belongs to the image, so it is copied. An image without an icon name
        // leaves null, which must not be passed to std::string.
        const gchar* name = nullptr;
        gtk_image_get_icon_name(GTK_IMAGE(gtk_button_get_image(GTK_BUTTON(maximize))), &name,
                                nullptr);
        return std::string(name ? name : "");
    };
    EXPECT_EQ(glyph(), "window-maximize-symbolic");
    // Maximised by the button here and restored by the action below: each undoes the other only if
    // both work on the same state.
    click(maximize);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return gtk_window_is_maximized(w->window()); }, 20s));
    // Awaited separately from the window state, because the glyph may follow it a little later.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return glyph() == "window-restore-symbolic"; }, 5s))
        << glyph();
    w->activate("maximize");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !gtk_window_is_maximized(w->window()); }, 20s));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return glyph() == "window-maximize-symbolic"; }, 5s))
        << glyph();

    int told = 0;
    w->setOnHidden([&] { ++told; });
    w->activate("close");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return told == 1 && !w->isVisible(); }, 20s));
}

TEST(MainWindow, MinimisedIsNotVisibleAndShowWindowBringsItBackInFrontOfOthers) {
    test::Gui gui;
    test::WindowManager wm(gui.home.home() / "wm.log");
    auto w = shownWindow(gui, gui.defaults());
    // The X window id exists only for a realized window, which shownWindow has ensured by waiting
    // for the map.
    const Window ours = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w->window())));
    // Being active first makes the later checks meaningful: the window has to lose that state and
    // win it back.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return wm.active() == ours; }, 20s));
    EXPECT_TRUE(w->isVisible());

    gtk_window_iconify(w->window());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return wm.isMinimised(ours); }, 20s));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !w->isVisible(); }))
        << "a minimised window is not visible";
    w->showWindow();
    // The three conditions may come true at different moments, so one poll waits until all of them
    // hold together.
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return !wm.isMinimised(ours) && w->isVisible() && wm.active() == ours; }, 20s));

    // Another window over ours, and the active one.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Larger than the default 1400 by 900 of the window under test, so that it can cover it.
    gtk_window_set_default_size(GTK_WINDOW(other), 1600, 1000);
    gtk_widget_show(other);
    // The GDK window, and with it the X id read next, exists only once the widget is realized.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return gtk_widget_get_realized(other); }));
    const Window theirs = GDK_WINDOW_XID(gtk_widget_get_window(other));
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return wm.active() == theirs && wm.isTopmost(theirs); }, 20s));
    EXPECT_TRUE(w->isVisible()) << "behind another window is still visible";
    w->showWindow();
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return wm.active() == ours && wm.isTopmost(ours); }, 20s))
        << "raised and active again";
    EXPECT_EQ(gtk_window_get_focus(w->window()), w->webView()->widget());
    // GTK itself holds a reference to a toplevel window, so it stays until it is destroyed
    // explicitly.
    gtk_widget_destroy(other);
}

TEST(MainWindow, ThemePaintsTheWindowIsRememberedOnceAndLeavesThePageToTheDesktop) {
    test::Gui gui;
    auto defaults = gui.defaults();
    auto w = shownWindow(gui, defaults);
    EXPECT_EQ(w->theme(), Theme::Mode::light) << "nothing saved: the desktop's, light here";
    EXPECT_FALSE(gtk_widget_get_visible(w->webView()->widget())) << "hidden until a load ends";
    GdkRectangle r = contentRect(*w);
    // 300 pixels in from the corner lies well below the 48 px band, so the sample meets neither a
    // button nor an edge.
    const int px = r.x + 300, py = r.y + 300;
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::screenPixel(px, py) == "#cfd5dd"; }))
        << test::screenPixel(px, py);
    // Pending writes must reach the disk first, because the next line reads through a new store
    // that knows only the file.
    defaults->flush();
    EXPECT_EQ(gui.defaults()->string("ResolvedTheme"), std::nullopt)
        << "the desktop's look is not the page's: nothing remembered";

    // The page's first report is remembered even when it is the theme an empty store means.
    w->apply(Theme::Mode::dark);
    defaults->flush();
    EXPECT_EQ(gui.defaults()->string("ResolvedTheme"), "dark");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::screenPixel(px, py) == "#0a0f19"; }))
        << test::screenPixel(px, py);

    w->apply(Theme::Mode::light);
    defaults->flush();
    EXPECT_EQ(gui.defaults()->string("ResolvedTheme"), "light");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::screenPixel(px, py) == "#cfd5dd"; }))
        << test::screenPixel(px, py);

    ASSERT_TRUE(test::loadHTMLAndWait(
        *w, PageScripts::placeholder("Starting\u2026", Theme::Mode::light, false, "Nimbal")));
    EXPECT_TRUE(gtk_widget_get_visible(w->webView()->widget()));
    // The view is visible now, so this pixel comes from the placeholder page and no longer from
    // the window behind it. Both must have the same colour, or the change from one to the other
    // would be seen.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return test::screenPixel(px, py) == "#cfd5dd"; }));
    // The desktop here is light; the page's reported theme must not leak into the page.
    // Whatever apply() told the engine reaches the page before this later evaluation.
    w->apply(Theme::Mode::dark);
    auto dark = test::evaluate(*w->webView(), "matchMedia('(prefers-color-scheme: dark)').matches");
    ASSERT_TRUE(dark.hasValue()) << dark.error();
    EXPECT_EQ(dark.value(), false);

    // "light" again after "light": no write at all (the atomic write would swap the file).
    w->apply(Theme::Mode::light);
    struct stat before {
    }, after{};
    const auto file = defaults->file();
    // Flushed before the first stat, so that the write of the change from dark to light is not
    // mistaken for one caused by the repeated call.
    defaults->flush();
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    w->apply(Theme::Mode::light);
    defaults->flush();
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Replacing the file would give it another inode. The modification time is compared too, since
    // a file system may hand out a freed inode number again.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // Off unless the variable is set; its value is the path of the PNG to write. The short run of
    // the main loop lets the page finish painting first.
    if (const char* shot = std::getenv("NIMBAL_WINDOW_SNAPSHOT")) {
        test::runMainLoopFor(500ms);
        r = contentRect(*w);
        GdkPixbuf* pb =
            gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.x, r.y, r.width, r.height);
        ASSERT_TRUE(pb);
        gdk_pixbuf_save(pb, shot, "png", nullptr, nullptr);
        g_object_unref(pb);
    }
}

// The first frame, before any page: the remembered theme, else the desktop's look.
TEST(MainWindow, FirstColourIsTheRememberedThemeElseTheDesktops) {
    test::Gui gui;
    // The first two rows have nothing saved and follow the GTK theme. In the last two the saved
    // theme contradicts the GTK theme and must win, once in each direction.
    struct Case {
        const char* gtkTheme;
        std::optional<std::string> saved;
        Theme::Mode first;
    } cases[] = {
        {"Adwaita", std::nullopt, Theme::Mode::light},
        {"Adwaita-dark", std::nullopt, Theme::Mode::dark},
        {"Adwaita", "dark", Theme::Mode::dark},
        {"Adwaita-dark", "light", Theme::Mode::light},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.gtkTheme) + " / " + c.saved.value_or("nothing saved"));
        // Set before the window exists, so that its first colour is tested and not its reaction to
        // a later change.
        g_object_set(gtk_settings_get_default(), "gtk-theme-name", c.gtkTheme, nullptr);
        auto defaults = gui.defaults();
        // The rows share one file of defaults, so a row with nothing saved removes the key; it
        // then does not depend on which rows ran before it.
        if (c.saved)
            defaults->set(nlohmann::json(*c.saved), "ResolvedTheme");
        else
            defaults->removeObject("ResolvedTheme");
        auto w = shownWindow(gui, defaults);
        EXPECT_EQ(w->theme(), c.first);
        const GdkRectangle r = contentRect(*w);
        const std::string expected = Theme::canvas(c.first).cssHex();
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] { return test::screenPixel(r.x + 300, r.y + 300) == expected; }, 10s))
            << test::screenPixel(r.x + 300, r.y + 300);
    }
}

TEST(MainWindow, PageColourSchemeFollowsThePortal) {
    test::Gui gui;
    // A stand-in desktop portal on the private bus, answering the colour scheme.
    static guint32 scheme = 1;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>",
        nullptr);
    GDBusInterfaceVTable vtable{};
    // The call is answered with the current scheme whatever its arguments are. The lambda must
    // become a plain C function pointer and so can capture nothing, which is why the scheme and
    // the owned flag are static.
    vtable.method_call = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(v)", g_variant_new_uint32(scheme)));
    };
    // The object is registered before the name is requested, so a client that sees the name appear
    // can call it at once.
    guint object =
        g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                          info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    static bool owned = false;
    guint owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer) { owned = true; }, nullptr, nullptr, nullptr);
    // The name is granted asynchronously. A window made before that could find no portal and take
    // its colour scheme from elsewhere.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return owned; }));

    auto w = shownWindow(gui, gui.defaults());
    ASSERT_TRUE(test::loadHTMLAndWait(*w, "<p>x</p>"));
    const std::string query = "matchMedia('(prefers-color-scheme: dark)').matches";
    // The portal answers 1, which must make the page dark. The answer arrives over the bus after
    // the page has loaded, hence the poll.
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return test::evaluate(*w->webView(), query).value() == true; }, 20s));
    // The page reporting "light" changes the window, not the page.
    w->apply(Theme::Mode::light);
    EXPECT_EQ(test::evaluate(*w->webView(), query).value(), true);

    // The stored answer changes along with the signal, so the result is the same whether the
    // window uses the signal's value or asks again.
    scheme = 2;
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(2)),
                                  nullptr);
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return test::evaluate(*w->webView(), query).value() == false; }, 20s));

    // The name is given up before the object behind it is unregistered, the reverse of the order
    // in which they were set up.
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
}

TEST(MainWindow, PageColourSchemeFollowsTheGtkThemeWithoutAPortal) {
    test::Gui gui;
    auto w = shownWindow(gui, gui.defaults());
    ASSERT_TRUE(test::loadHTMLAndWait(*w, "<p>x</p>"));
    const std::string query = "matchMedia('(prefers-color-scheme: dark)').matches";
    const auto dark = [&] { return test::evaluate(*w->webView(), query).value(); };
    EXPECT_TRUE(test::runMainLoopUntil([&] { return dark() == false; }, 5s));
    // What an XSETTINGS change of the desktop's theme does to GTK's settings.
    GtkSettings* settings = gtk_settings_get_default();
    // Both a "-dark" ending and a ":dark" variant count as dark, and other names as light. The
    // expected values alternate, starting from the light state awaited above, so each row has to
    // change the page; with two equal rows in succession the second poll would pass before
    // anything had happened.
    for (const auto& [theme, expected] :
         {std::pair{"Adwaita-dark", true}, std::pair{"Adwaita", false},
          std::pair{"Adwaita:dark", true}, std::pair{"HighContrast", false}}) {
        g_object_set(settings, "gtk-theme-name", theme, nullptr);
        EXPECT_TRUE(test::runMainLoopUntil([&] { return dark() == expected; }, 10s)) << theme;
        // The page's own theme leaves the page to the desktop.
        w->apply(expected ? Theme::Mode::light : Theme::Mode::dark);
        // The window was just given the opposite theme, so a leak into the page would turn this
        // answer round.
        EXPECT_EQ(dark(), expected) << theme;
    }
}

// Pixels equal, byte for byte.
bool samePicture(GdkPixbuf* a, GdkPixbuf* b) {
    if (!a || !b) return false;
    // Sizes and byte lengths must match before the bytes are compared, because the comparison
    // reads both buffers for the length of the first.
    if (gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) ||
        gdk_pixbuf_get_height(a) != gdk_pixbuf_get_height(b) ||
        gdk_pixbuf_get_byte_length(a) != gdk_pixbuf_get_byte_length(b))
        return false;
    return std::memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b),
                       gdk_pixbuf_get_byte_length(a)) == 0;
}

TEST(MainWindow, CarriesTheProductIconFromTheIconThemeOrElseTheBundle) {
    test::Gui gui;
    // This override applies to the whole process and is lifted at the end of the test, so that
    // later tests find their usual bundle.
    Bundle::overrideMain(std::filesystem::path(NIMBAL_BUNDLE_DIR));
    const std::string bundled = std::string(NIMBAL_BUNDLE_DIR) + "/Resources/nimbal.png";
    // Scaled to 128 pixels, the size at which the window must load its icon for the byte
    // comparison to hold.
    GdkPixbuf* expected = gdk_pixbuf_new_from_file_at_size(bundled.c_str(), 128, 128, nullptr);
    ASSERT_TRUE(expected) << "the bundle carries its icon";
    {
        auto w = MainWindow::make(nullptr, gui.defaults(), gui.viewOptions());
        EXPECT_TRUE(samePicture(gtk_window_get_icon(w->window()), expected))
            << "no theme icon here: the bundle's";
    }
    // An icon set installed for the application id wins.
    GdkPixbuf* red = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 128, 128);
    // The value is red, green, blue and alpha from the highest byte down, so this is opaque red.
    gdk_pixbuf_fill(red, 0xff0000ff);
    // Icon lookups fall back to hicolor whatever theme is selected. The 128x128 folder matches the
    // size compared, so the picture is not scaled and its bytes stay equal.
    const auto dir = gui.home.data() / "icons/hicolor/128x128/apps";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(
        gdk_pixbuf_save(red, (dir / "app.nimbal.Studio.png").c_str(), "png", nullptr, nullptr));
    // The icon theme remembers what its folders held, so it has to look again before it can find
    // the new file.
    gtk_icon_theme_rescan_if_needed(gtk_icon_theme_get_default());
    {
        auto w = MainWindow::make(nullptr, gui.defaults(), gui.viewOptions());
        EXPECT_TRUE(samePicture(gtk_window_get_icon(w->window()), red)) << "the theme's";
    }
    g_object_unref(red);
    g_object_unref(expected);
    Bundle::overrideMain(std::nullopt);
}

TEST(StudioWebView, EvaluateAnswersJsonOrTheErrorText) {
    test::Gui gui;
    auto w = MainWindow::make(nullptr, gui.defaults(), gui.viewOptions());
    ASSERT_TRUE(test::loadHTMLAndWait(*w, "<p>x</p>"));
    // JSON has no undefined, so it arrives as null, both alone and inside an array: [undefined, 2]
    // becomes [null, 2]. The last row checks that characters outside ASCII survive the way back.
    struct Case {
        const char* script;
        nlohmann::json value;
    } cases[] = {
        {"({a: [1, 'two', null], b: true})", {{"a", {1, "two", nullptr}}, {"b", true}}},
        {"undefined", nullptr},
        {"[undefined, 2]", {nullptr, 2}},
        {"'\\u00e9\\u2026'", "\u00e9\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = test::evaluate(*w->webView(), c.script);
        ASSERT_TRUE(r.hasValue()) << r.error();
        EXPECT_EQ(r.value(), c.value);
    }
    // A script that throws gives an error in place of a value. Only the message is searched for,
    // since the engine may put other text around it.
    auto thrown = test::evaluate(*w->webView(), "throw new Error('boom')");
    ASSERT_FALSE(thrown.hasValue());
    EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();

    // The script is a function body, so it may use await and return, and the answer must be the
    // resolved value, not the promise. The callback writes to this local, which therefore has to
    // outlive the wait.
    std::optional<StudioWebView::EvalResult> awaited;
    w->webView()->callAsyncFunction("await new Promise((r) => setTimeout(r, 50)); return [1, 2];",
                                    [&](StudioWebView::EvalResult r) { awaited = std::move(r); });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return awaited.has_value(); }));
    ASSERT_TRUE(awaited->hasValue());
    EXPECT_EQ(awaited->value(), nlohmann::json({1, 2}));
}

TEST(StudioWebView, RemembersThePrimaryPressAndStopsALoadThatNeverCommits) {
    test::Gui gui;
    auto w = shownWindow(gui, gui.defaults());
    ASSERT_TRUE(test::loadHTMLAndWait(*w, "<body style='margin:0;height:100vh'></body>"));
    EXPECT_FALSE(w->webView()->lastMouseDown());
    // Placed at its first size, and the view (hidden until a load ends) on screen, before
    // its position is read for the clicks.
    ASSERT_TRUE(waitForSize(*w, 1400, 900));
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        return gtk_widget_get_mapped(w->webView()->widget()) &&
               gtk_widget_get_allocated_width(w->webView()->widget()) > 1;
    }));
    auto [vx, vy] = test::screenOrigin(w->webView()->widget());
    test::clickAt(vx + 300, vy + 200);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return w->webView()->lastMouseDown().has_value(); }));
    // Copied out, because the next press replaces the stored one and the two are compared below.
    const auto first = *w->webView()->lastMouseDown();
    EXPECT_EQ(first.button, 1u);
    EXPECT_EQ(first.clickCount, 1);
    EXPECT_EQ(first.rootX, vx + 300) << "where a window move would start";
    EXPECT_EQ(first.rootY, vy + 200);
    EXPECT_NE(first.time, 0u);
    test::runMainLoopFor(600ms);  // not a double click
    test::clickAt(vx + 500, vy + 260);
    // The press time tells the new press from the old one; a check that a press is present would
    // already be true.
    ASSERT_TRUE(
        test::runMainLoopUntil([&] { return w->webView()->lastMouseDown()->time != first.time; }));
    const auto second = *w->webView()->lastMouseDown();
    // The clicks are at 300, 200 and 500, 260 within the view, so the differences are 200 and 60
    // wherever the view lies on the screen.
    EXPECT_EQ(second.x - first.x, 200) << "the newest press replaces the last, in view coordinates";
    EXPECT_EQ(second.y - first.y, 60);
    EXPECT_EQ(second.rootX, vx + 500);

    // A server that takes the connection and never answers.
    test::ConnectionCounter silent("127.0.0.1");
    std::optional<StudioWebView::LoadEnd> end;
    w->setOnLoadEnded([&](const StudioWebView::LoadEnd& e) { end = e; });
    const auto start = std::chrono::steady_clock::now();
    // The second argument is the time limit in seconds. The server never answers, so only this
    // limit can end the load.
    w->webView()->load("http://127.0.0.1:" + std::to_string(silent.port) + "/", 1.0);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return end.has_value(); }, 15s));
    EXPECT_TRUE(end->failed);
    // The lower bound shows that the load was ended by the limit and not by an immediate error;
    // 100 ms of the second are left as slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    // A single connection shows that the request did reach the server and was not tried again.
    EXPECT_EQ(silent.connections, 1);
}

TEST(StudioWebView, InspectorOnlyForTrueOrExactlyOne) {
    // The variable is given as getenv would return it, with null for unset. Only the exact text
    // "1" switches the inspector on, so "true" does not, and a stored false stays off even with
    // "1".
    struct Case {
        std::optional<bool> defaults;
        const char* env;
        bool inspectable;
    } cases[] = {
        // The stored choice wins either way; the variable counts only when none is stored.
        {true, nullptr, true},          {true, "0", true},
        {std::nullopt, "1", true},      {false, "1", false},
        {false, nullptr, false},        {std::nullopt, "true", false},
        {std::nullopt, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EXPECT_EQ(StudioWebView::inspectable(c.defaults, c.env), c.inspectable);
    }
}

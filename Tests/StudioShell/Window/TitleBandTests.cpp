// The window as a desktop user meets it, under a real window manager (openbox): the page's
// title band moves and maximises the window, the desktop's button layout is what is drawn and
// what the page is told, full screen takes the buttons away, and the frame comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "ShellPolicy/MenuTable.h"
#include "ShellPolicy/Theme.h"
#include "ShellPolicy/WindowMetrics.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Menus/MainMenu.h"
#include "StudioShell/Page/Bridge.h"
// After everything that names a status or a window of its own: Xlib's macros would take them.
#include "StudioShell/Harness/RecordingActions.h"
#include "StudioShell/Harness/WindowManager.h"
#include "StudioShell/Harness/WindowTestSupport.h"

using namespace nimbal;
using namespace std::chrono_literals;
using nlohmann::json;
using B = DecorationLayout::Button;

namespace {

// The app page: a title band with a button in it, over a body in the dark canvas colour.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><style>
  html, body { margin: 0; height: 100%; background: #0a0f19; }
  .titlebar { height: 48px; display: flex; align-items: center;
              padding: 0 var(--window-buttons-end, 0px) 0 var(--window-buttons-start, 0px); }
  #in-band { margin-left: 300px; width: 80px; height: 30px; }
  #below { position: absolute; top: 200px; left: 200px; width: 100px; height: 50px; }
</style>
<script>
  // As the page's first paint would see it.
  window.firstRoom = getComputedStyle(document.documentElement)
      .getPropertyValue("--window-buttons-start").trim() + " " +
      getComputedStyle(document.documentElement).getPropertyValue("--window-buttons-end").trim();
  window.clicks = 0;
</script></head>
<body><header class="titlebar"><button id="in-band">Tab</button></header>
<div id="below" onclick="window.clicks++"></div></body></html>)HTML";

void setSetting(const char* name, const char* value) {
    g_object_set(gtk_settings_get_default(), name, value, nullptr);
}

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    test::Child child(args);
    test::runMainLoopUntil([&] { return !child.running(); }, 10s);
}

// Our window's place on the screen and its state, as openbox keeps it.
struct Band {
    test::Gui gui;
    std::unique_ptr<test::WindowManager> wm;
    test::LoopbackServer app;
    std::shared_ptr<MainWindow> window;
    std::shared_ptr<Bridge> bridge;
    std::vector<std::string> ops;  // every op the bridge answered
    Window xid = 0;

    explicit Band(const char* layout = "close,minimize,maximize:") {
        setSetting("gtk-decoration-layout", layout);
        setSetting("gtk-titlebar-double-click", "toggle-maximize");
        wm = std::make_unique<test::WindowManager>(gui.home.home() / "wm.log");
        app.pages["/"] = kPage;
        // The dark window this page's colour matches, whatever the test desktop's look.
        auto defaults = gui.defaults();
        defaults->set(json("dark"), std::string(Theme::savedDefaultsKey));
        window = MainWindow::make(nullptr, defaults, gui.viewOptions());
        bridge = Bridge::make({});
        bridge->install(window->webView());
        bridge->window = window;
        bridge->appPort = [this]() -> std::optional<std::int64_t> { return app.port; };
        bridge->onReply = [this](const json& m, const Bridge::Reply&) {
            if (m.is_object() && m.contains("op") && m["op"].is_string())
                ops.push_back(m["op"].get<std::string>());
        };
        window->showWindow();
        bool ended = false;
        window->setOnLoadEnded([&](const StudioWebView::LoadEnd&) { ended = true; });
        window->webView()->load(app.base, 10);
        if (!test::runMainLoopUntil([&] { return ended; }, 30s)) throw std::runtime_error("load");
        window->setOnLoadEnded(nullptr);
        if (!test::runMainLoopUntil(
                [&] {
                    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->window()));
                    if (gdk) xid = GDK_WINDOW_XID(gdk);
                    return xid && wm->active() == xid;
                },
                20s))
            throw std::runtime_error("the window never became active");
    }
    ~Band() { setSetting("gtk-decoration-layout", "menu:close"); }

    GtkWidget* content() const { return gtk_bin_get_child(GTK_BIN(window->window())); }
    GdkRectangle rect() const {
        auto [x, y] = test::screenOrigin(content());
        return {x, y, gtk_widget_get_allocated_width(content()),
                gtk_widget_get_allocated_height(content())};
    }
    json eval(const std::string& script) {
        auto r = test::evaluate(*window->webView(), script);
        return r.hasValue() ? r.value() : json("error: " + r.error());
    }
    size_t count(const std::string& op) const { return std::count(ops.begin(), ops.end(), op); }
    bool maximized() const { return gtk_window_is_maximized(window->window()); }
    // A page click below the band, to know that everything sent before it has been handled.
    bool clickBelowAndWait() {
        const int before = eval("window.clicks").get<int>();
        // Away first: a synchronous move to where the pointer already is never ends.
        const GdkRectangle r = rect();
        xdotool({"mousemove", std::to_string(r.x + 20), std::to_string(r.y + 400)});
        if (!test::clickElement(*window->webView(), "#below")) return false;
        return test::runMainLoopUntil([&] { return eval("window.clicks").get<int>() > before; });
    }
};

// Whether another client holds the pointer: the window manager does while it moves a window.
bool pointerGrabbedElsewhere() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const int r = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync,
                               GrabModeAsync, None, None, CurrentTime);
    if (r == GrabSuccess) XUngrabPointer(d, CurrentTime);
    XCloseDisplay(d);
    return r == AlreadyGrabbed;
}

}  // namespace

TEST(TitleBand, PressAndDragOnTheBandMovesTheWindowButNotFromAControlInIt) {
    Band band;
    const GdkRectangle before = band.rect();
    // Empty band space, right of the button the page has in it.
    const int x = before.x + 600, y = before.y + 24;
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    xdotool({"mousedown", "1"});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return band.count("drag") == 1; }));
    ASSERT_TRUE(test::runMainLoopUntil(pointerGrabbedElsewhere, 10s))
        << "the window manager never took the move";
    for (int step = 1; step <= 5; ++step)
        xdotool(
            {"mousemove", "--sync", std::to_string(x - 30 * step), std::to_string(y + 20 * step)});
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        const GdkRectangle now = band.rect();
        return std::abs(now.x - (before.x - 150)) <= 2 && std::abs(now.y - (before.y + 100)) <= 2;
    })) << band.rect().x
        << "," << band.rect().y << " from " << before.x << "," << before.y;

    // From the page's own control in the band: a click, never a move.
    const GdkRectangle moved = band.rect();
    const size_t drags = band.count("drag");
    ASSERT_TRUE(test::clickElement(*band.window->webView(), "#in-band"));
    ASSERT_TRUE(band.clickBelowAndWait());
    EXPECT_EQ(band.count("drag"), drags) << "a control in the band is no place to drag from";
    EXPECT_EQ(band.rect().x, moved.x);
    EXPECT_EQ(band.rect().y, moved.y);
}

TEST(TitleBand, DoubleClickDoesWhatTheDesktopSays) {
    Band band;
    const GdkRectangle first = band.rect();
    const auto doubleClickBand = [&] {
        // A click elsewhere first, so the two that follow are a double click of their own
        // rather than the end of a triple one.
        ASSERT_TRUE(band.clickBelowAndWait());
        const GdkRectangle r = band.rect();
        xdotool({"mousemove", "--sync", std::to_string(r.x + 600), std::to_string(r.y + 24)});
        xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
    };
    doubleClickBand();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return band.maximized(); }, 20s)) << "zoomed";
    EXPECT_TRUE(test::runMainLoopUntil([&] { return band.rect().width > first.width; }));
    doubleClickBand();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !band.maximized(); }, 20s)) << "restored";
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        const GdkRectangle r = band.rect();
        return r.width == first.width && r.height == first.height;
    }));

    setSetting("gtk-titlebar-double-click", "none");
    const size_t zooms = band.count("zoom");
    doubleClickBand();
    ASSERT_TRUE(band.clickBelowAndWait());
    EXPECT_EQ(band.count("zoom"), zooms + 1);
    EXPECT_FALSE(band.maximized()) << "\"none\" does nothing";
    EXPECT_TRUE(band.window->isVisible());

    setSetting("gtk-titlebar-double-click", "minimize");
    doubleClickBand();
    EXPECT_TRUE(test::runMainLoopUntil([&] { return band.wm->isMinimised(band.xid); }, 20s));
    band.window->showWindow();
    EXPECT_TRUE(test::runMainLoopUntil([&] { return band.window->isVisible(); }, 20s));
}

TEST(TitleBand, ThePageKnowsTheButtonsRoomFromItsFirstPaintAndAsTheLayoutChanges) {
    Band band(":minimize,maximize,close");
    const auto [start, end] = band.window->buttonRoom();
    EXPECT_EQ(start, 0);
    EXPECT_GT(end, 3 * 16);
    EXPECT_EQ(band.eval("window.firstRoom"), "0px " + std::to_string(end) + "px");

    setSetting("gtk-decoration-layout", "close,maximize:");
    const auto room = band.window->buttonRoom();
    EXPECT_GT(room.first, 2 * 16);
    EXPECT_LT(room.first, end) << "two buttons take less room than three";
    EXPECT_EQ(room.second, 0);
    const std::string wanted = std::to_string(room.first) + "px 0px";
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        return band.eval(
                   "getComputedStyle(document.documentElement)"
                   ".getPropertyValue('--window-buttons-start').trim() + ' ' + "
                   "getComputedStyle(document.documentElement)"
                   ".getPropertyValue('--window-buttons-end').trim()") == wanted;
    })) << "the page that is showing follows";
}

TEST(TitleBand, FullScreenHidesTheButtonsAndLeavingItPlacesThemAgain) {
    Band band(":minimize,maximize,close");
    GtkWidget* close = band.window->windowButton(B::close);
    ASSERT_TRUE(close);
    const auto placed = [&] {
        auto [x, y] = test::screenOrigin(close);
        const GdkRectangle r = band.rect();
        return gtk_widget_get_mapped(close) &&
               x + gtk_widget_get_allocated_width(close) == r.x + r.width - 16 &&
               std::abs(y + gtk_widget_get_allocated_height(close) / 2 - (r.y + 24)) <= 1;
    };
    ASSERT_TRUE(test::runMainLoopUntil(placed));
    const std::string room =
        "getComputedStyle(document.documentElement)"
        ".getPropertyValue('--window-buttons-end').trim()";
    const json shownRoom = band.eval(room);

    gtk_window_fullscreen(band.window->window());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return band.window->isFullscreen(); }, 20s));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !gtk_widget_get_mapped(close); }));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return band.eval(room) == "0px"; }))
        << "the page's title bar may use the whole width";

    gtk_window_unfullscreen(band.window->window());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !band.window->isFullscreen(); }, 20s));
    EXPECT_TRUE(test::runMainLoopUntil(placed, 20s));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return band.eval(room) == shownRoom; }));
}

namespace {

// The band's columns (in the content area) where a screenshot shows something other than
// the canvas colour: the window buttons, as the layout places them.
std::vector<int> drawnColumns(const Band& band) {
    const GdkRectangle r = band.rect();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.x, r.y, r.width, 48);
    std::vector<int> out;
    if (!shot) return out;
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    const Theme::Color canvas = Theme::canvas(Theme::Mode::dark);
    const auto near = [](int a, double b) { return std::abs(a - std::lround(b * 255)) <= 8; };
    for (int x = 0; x < r.width; ++x) {
        for (int y = 0; y < 48; ++y) {
            const guchar* p = pixels + y * stride + x * channels;
            if (!near(p[0], canvas.red) || !near(p[1], canvas.green) || !near(p[2], canvas.blue)) {
                out.push_back(x);
                break;
            }
        }
    }
    g_object_unref(shot);
    return out;
}

}  // namespace

TEST(TitleBand, AScreenshotOfEachLayoutShowsTheButtonsWhereItSaysAndNoLightFrame) {
    Band band("close,minimize,maximize:");
    // The page's own control would show up too: take it away.
    band.eval("document.getElementById('in-band').remove(); true");
    const char* layouts[] = {"close,minimize,maximize:", ":minimize,maximize,close",
                             "close:maximize", ""};
    for (const char* layout : layouts) {
        SCOPED_TRACE(layout);
        setSetting("gtk-decoration-layout", layout);
        // Where each button of the layout is, in the content area, once it is placed.
        std::vector<std::pair<int, int>> spans;
        const auto placeSpans = [&] {
            spans.clear();
            for (B kind : {B::close, B::minimize, B::maximize}) {
                if (GtkWidget* b = band.window->windowButton(kind)) {
                    int x = 0, y = 0;
                    if (!gtk_widget_get_mapped(b) ||
                        !gtk_widget_translate_coordinates(b, band.content(), 0, 0, &x, &y))
                        return false;
                    spans.emplace_back(x, x + gtk_widget_get_allocated_width(b));
                }
            }
            return true;
        };
        const size_t wanted = band.window->decorationLayout().start.size() +
                              band.window->decorationLayout().end.size();
        std::vector<int> columns;
        // Painted on a later frame: wait for the picture to show every button of the layout
        // and nothing outside them.
        const bool matched = test::runMainLoopUntil(
            [&] {
                if (!placeSpans() || spans.size() != wanted) return false;
                columns = drawnColumns(band);
                std::vector<bool> drawn(spans.size(), false);
                for (int x : columns) {
                    bool inside = false;
                    for (size_t i = 0; i < spans.size(); ++i) {
                        if (x >= spans[i].first && x < spans[i].second) drawn[i] = inside = true;
                    }
                    if (!inside) return false;
                }
                return std::find(drawn.begin(), drawn.end(), false) == drawn.end();
            },
            10s);
        EXPECT_TRUE(matched) << columns.size() << " columns drawn, first "
                             << (columns.empty() ? -1 : columns.front()) << ", last "
                             << (columns.empty() ? -1 : columns.back());
        const int width = band.rect().width;
        for (const auto& [from, to] : spans)
            EXPECT_TRUE(to <= 16 + 3 * 40 || from >= width - 16 - 3 * 40)
                << "at a side of the band: " << from;
    }

    // Around the content, where the theme would draw its light frame with no compositor to
    // draw a shadow: the canvas colour, or nothing of ours at all.
    GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(band.window->window()));
    int ox = 0, oy = 0;
    gdk_window_get_origin(top, &ox, &oy);
    const GdkRectangle r = band.rect();
    const std::string canvas = Theme::canvas(Theme::Mode::dark).cssHex();
    for (int x = ox; x < r.x; ++x) EXPECT_EQ(test::screenPixel(x, r.y + 300), canvas) << x;
    for (int y = oy; y < r.y; ++y) EXPECT_EQ(test::screenPixel(r.x + 300, y), canvas) << y;
}

// The xdotool chord of a key equivalent: Ctrl for command, Alt for option, Super for control.
std::string chordOf(const std::string& key, KeyMods mods) {
    std::string out;
    if (mods.contains(KeyMods::command)) out += "ctrl+";
    if (mods.contains(KeyMods::option)) out += "alt+";
    if (mods.contains(KeyMods::shift)) out += "shift+";
    if (mods.contains(KeyMods::control)) out += "super+";
    return out + gdk_keyval_name(
                     gdk_keyval_to_lower(gdk_unicode_to_keyval(g_utf8_get_char(key.c_str()))));
}

TEST(TitleBand, EveryKeyEquivalentRunsItsCommandWhateverThePageHasFocused) {
    Band band;
    // A message box and some text below the band, and a record of every key the page sees.
    band.eval(R"JS((() => {
        const box = document.createElement('textarea');
        box.id = 'input';
        box.style = 'position: absolute; top: 300px; left: 200px; width: 200px; height: 40px';
        const text = document.createElement('p');
        text.textContent = 'Some words of a conversation';
        text.style = 'position: absolute; top: 120px; left: 20px; color: #fff';
        document.body.append(box, text);
        window.keys = [];
        window.addEventListener('keydown', (e) => {
            if (!['Control', 'Alt', 'Shift', 'Meta', 'Super'].includes(e.key)) keys.push(e.key);
        }, true);
        return true;
    })())JS");

    auto live = std::make_shared<LiveState>();
    auto menu = MainMenu::make(live);
    std::vector<std::string> ran;
    menu->runPage = [&](const std::string& id, const std::optional<std::string>& prefer) {
        ran.push_back("page " + id + (prefer ? " " + *prefer : ""));
        // As the page's own command does.
        if (id == "focus-input") band.eval("document.getElementById('input').focus(), true");
    };
    menu->build();
    menu->attach(band.window->window());
    // Groups that record each action the table names, in place of the real ones (which would
    // close, minimise or quit).
    std::map<std::string, GObjectPtr<GSimpleActionGroup>> groups;
    struct Press {
        std::string chord, expected;
    };
    std::vector<Press> presses;
    for (const auto& spec : MenuTable::menus(Product::name())) {
        for (const auto& i : spec.items()) {
            std::string expected;
            if (const auto* named = i.action().asAction()) {
                const auto dot = named->name.find('.');
                auto& group = groups[named->name.substr(0, dot)];
                if (!group)
                    group = GObjectPtr<GSimpleActionGroup>::adopt(g_simple_action_group_new());
                test::addRecordingAction(G_ACTION_MAP(group.get()), named->name, ran);
                expected = named->name;
            } else if (const auto* page = i.action().asPage()) {
                expected = "page " + page->id + (page->prefer ? " " + *page->prefer : "");
            }
            if (!i.key().empty()) presses.push_back({chordOf(i.key(), i.mods()), expected});
        }
    }
    for (auto& [prefix, group] : groups)
        menu->insertActionGroup(prefix.c_str(), G_ACTION_GROUP(group.get()));
    menu->pageCommands(std::set<std::string>{});
    // The page's own shortcut that no item carries.
    presses.push_back({"ctrl+slash", "page focus-input"});

    for (const auto& press : presses) {
        // Focus on an empty part of the page, not the message box.
        band.eval("document.activeElement && document.activeElement.blur(), true");
        ASSERT_TRUE(band.clickBelowAndWait()) << press.chord;
        ran.clear();
        xdotool({"key", "--clearmodifiers", press.chord});
        EXPECT_TRUE(test::runMainLoopUntil(
            [&] { return std::find(ran.begin(), ran.end(), press.expected) != ran.end(); }, 10s))
            << press.chord << " should run " << press.expected;
    }
    EXPECT_EQ(band.eval("document.activeElement.id"), "input") << "Ctrl+/ focuses the message box";
    EXPECT_EQ(band.eval("window.getSelection().toString()"), "") << "and selects nothing";
    EXPECT_EQ(band.eval("window.keys"), json::array()) << "the page saw none of the keys";
}

TEST(TitleBand, TheMainMenuBarTakesItsRoomAboveThePageAndGivesItBack) {
    Band band(":minimize,maximize,close");
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* file = gtk_menu_item_new_with_label("File");
    gtk_widget_show(file);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
    gtk_widget_set_no_show_all(bar, TRUE);
    band.window->setMenuBar(bar);
    GtkWidget* view = band.window->webView()->widget();
    // The page's part of the window, and the bar beside it in the same column.
    GtkWidget* page = gtk_widget_get_parent(view);
    ASSERT_EQ(gtk_widget_get_parent(bar), gtk_widget_get_parent(page));
    auto top = [](GtkWidget* w) {
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        return a.y;
    };
    const int pageTop = top(page);

    gtk_widget_show(bar);
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        return gtk_widget_get_mapped(bar) && gtk_widget_get_allocated_height(bar) > 1 &&
               top(page) > pageTop;
    }));
    const int barHeight = gtk_widget_get_allocated_height(bar);
    EXPECT_EQ(top(bar), pageTop) << "the bar starts where the page did";
    EXPECT_EQ(top(page), pageTop + barHeight) << "the page starts below the bar";
    // On the screen the page's top rows are its own canvas, not the bar drawn over them.
    const auto [viewX, viewY] = test::screenOrigin(view);
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return test::screenPixel(viewX + 100, viewY + 4) == "#0a0f19"; }, 5s))
        << test::screenPixel(viewX + 100, viewY + 4);

    gtk_widget_hide(bar);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return top(page) == pageTop; }))
        << "hidden, the page has its room back";
}

TEST(TitleBand, TheSavedFrameComesBackUnderAWindowManager) {
    auto frame = [](const test::Gui& gui) {
        return gui.defaults()->string(WindowMetrics::frameDefaultsKey()).value_or("(none)");
    };
    test::Gui gui;
    test::WindowManager wm(gui.home.home() / "wm.log");
    gui.defaults()->set(json("140 110 1000 700"), WindowMetrics::frameDefaultsKey());
    GdkRectangle moved{};
    {
        auto w = MainWindow::make(nullptr, gui.defaults(), gui.viewOptions());
        w->showWindow();
        GtkWidget* content = gtk_bin_get_child(GTK_BIN(w->window()));
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] {
                int x = 0, y = 0;
                gtk_window_get_position(w->window(), &x, &y);
                return gtk_widget_get_mapped(content) && x == 140 && y == 110 &&
                       gtk_widget_get_allocated_width(content) == 1000 &&
                       gtk_widget_get_allocated_height(content) == 700;
            },
            20s))
            << "restored where and as large as it was saved";

        // Moved by the window manager, as a user's drag would.
        const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w->window())));
        xdotool({"windowmove", std::to_string(xid), "300", "200"});
        // Saved as GTK reports the place, which may count the frame the theme draws.
        ASSERT_TRUE(test::runMainLoopUntil([&] {
            auto f = MainWindow::parseFrame(frame(gui));
            return f && std::abs(f->x - 300) <= 10 && std::abs(f->y - 200) <= 10 &&
                   f->width == 1000 && f->height == 700;
        })) << frame(gui);
        auto [x, y] = test::screenOrigin(content);
        moved = {x, y, 0, 0};
    }
    auto again = MainWindow::make(nullptr, gui.defaults(), gui.viewOptions());
    again->showWindow();
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(again->window()));
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            if (!gtk_widget_get_mapped(content)) return false;
            auto [x, y] = test::screenOrigin(content);
            return x == moved.x && y == moved.y && gtk_widget_get_allocated_width(content) == 1000;
        },
        20s))
        << frame(gui);
}

TEST(TitleBand, ASecondaryClickOnTheBandAsksForTheWindowMenuNotThePagesMenu) {
    Band band;
    int pageMenus = 0;
    const gulong id =
        g_signal_connect(band.window->webView()->widget(), "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                        WebKitHitTestResult*, gpointer count) -> gboolean {
                             ++*static_cast<int*>(count);
                             return TRUE;  // shows nothing
                         }),
                         &pageMenus);
    const GdkRectangle r = band.rect();
    xdotool({"mousemove", "--sync", std::to_string(r.x + 600), std::to_string(r.y + 24)});
    xdotool({"click", "3"});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return band.count("titlebarMenu") == 1; }));
    EXPECT_NE(band.window->webView()->lastSecondaryPress(), nullptr);
    // Below the band the page's own menu opens: the later event that shows the first did not.
    xdotool({"mousemove", "--sync", std::to_string(r.x + 250), std::to_string(r.y + 225)});
    xdotool({"click", "3"});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return pageMenus == 1; }));
    EXPECT_EQ(band.count("titlebarMenu"), 1u);
    g_signal_handler_disconnect(band.window->webView()->widget(), id);
}

// GTK draws its own shadow only where a compositor runs and the window manager takes
// client-side frames (openbox does not): xfwm4 with its compositor does both.
namespace {

// xfwm4 has its settings daemon started on the test's bus, and that daemon outlives the bus:
// it is ended with the test, found by the name it owns there.
struct EndsXfconf {
    ~EndsXfconf() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", "org.xfce.Xfconf"),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 pid = 0;
            g_variant_get(reply, "(u)", &pid);
            if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
            g_variant_unref(reply);
        }
        g_object_unref(bus);
    }
};

}  // namespace

TEST(TitleBand, WithACompositorTheWindowDrawsTheThemesShadowInsteadOfAFrame) {
    test::Gui gui;
    EndsXfconf endsXfconf;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    test::WindowManager wm(gui.home.home() / "wm.log",
                           {"xfwm4", "--compositor=on", "--sm-client-disable"});
    const Atom cm = XInternAtom(d, "_NET_WM_CM_S0", False);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return XGetSelectionOwner(d, cm) != None; }, 20s));
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 20s));

    auto w = MainWindow::make(nullptr, gui.defaults(), gui.viewOptions());
    w->showWindow();
    GtkWidget* top = GTK_WIDGET(w->window());
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(top));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return gtk_widget_get_mapped(content); }, 20s));
    EXPECT_FALSE(gtk_style_context_has_class(gtk_widget_get_style_context(top), "solid-csd"));
    // The theme's shadow: drawn by the window itself in margins around the content, and the
    // window manager is told how far they reach.
    const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(top));
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(d, xid, XInternAtom(d, "_GTK_FRAME_EXTENTS", False), 0, 4, False,
                                 XA_CARDINAL, &type, &format, &count, &after, &data),
              Success);
    ASSERT_EQ(count, 4u);
    const long* extents = reinterpret_cast<const long*>(data);
    EXPECT_GT(extents[0], 0) << "left";
    EXPECT_GT(extents[3], 0) << "bottom";
    XFree(data);

    XCloseDisplay(d);
}

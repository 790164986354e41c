// The status item on real panels: xfce4-panel's systray shows the mark, and screenshots of the
// panel (painted white) have its pixels: grey while no model is loaded (the dimmed mark), dark
// once one is, and none once the item is gone. On light and dark panels, under the
// application's light and dark themes, the mark takes the panel's foreground and stands out:
// the systray finds the item's IconName in its IconThemePath and, the icon being symbolic,
// draws it in the foreground of the panel's own style.
// Clicked on xfce4-panel and on LXQt's panel, the item opens its menu, afresh on every click.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "ModelNames/ModelNames.h"
#include "ShellPolicy/StatusMenuOpening.h"
#include "StudioShell/Harness/PanelHarness.h"
#include "StudioShell/StatusItem/StatusNotifierItem.h"
#include "StudioShell/StatusItem/TrayItem.h"

using namespace nimbal;
using namespace nimbal::test;

namespace {

// The panel's strip: its 32 rows across the screen.
constexpr int kPanelHeight = 32;

// One screenshot of the panel, its pixels sorted by grey level.
struct PanelShot {
    int white = 0;  // all channels >= 250: the panel's own paint
    int grey = 0;   // all channels in [120, 200]: the dimmed mark's body
    int dark = 0;   // all channels <= 90: the whole mark's body
    int other = 0;  // anything else: edges, or colour that should not be there
    int total = 0;
    int darkMinX = 1 << 30, darkMaxX = -1, darkMinY = 1 << 30, darkMaxY = -1;

    int darkWidth() const { return darkMaxX - darkMinX + 1; }
    int darkHeight() const { return darkMaxY - darkMinY + 1; }
    // Only the panel's paint, across the whole strip.
    bool plain() const { return total > 0 && white == total; }
};

PanelShot shootPanel() {
    PanelShot s;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), kPanelHeight);
    if (!shot) return s;
    const int n = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    s.total = gdk_pixbuf_get_width(shot) * gdk_pixbuf_get_height(shot);
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
            const guchar* p = px + y * stride + x * n;
            const int lo = std::min({p[0], p[1], p[2]});
            const int hi = std::max({p[0], p[1], p[2]});
            if (lo >= 250) {
                ++s.white;
            } else if (lo >= 120 && hi <= 200) {
                ++s.grey;
            } else if (hi <= 90) {
                ++s.dark;
                s.darkMinX = std::min(s.darkMinX, x);
                s.darkMaxX = std::max(s.darkMaxX, x);
                s.darkMinY = std::min(s.darkMinY, y);
                s.darkMaxY = std::max(s.darkMaxY, y);
            } else {
                ++s.other;
            }
        }
    g_object_unref(shot);
    return s;
}

// Runs the main loop until a screenshot of the panel satisfies `done`; returns the last one.
PanelShot shootUntil(const std::function<bool(const PanelShot&)>& done) {
    PanelShot last;
    runMainLoopUntil(
        [&] {
            last = shootPanel();
            return done(last);
        },
        std::chrono::seconds(40));
    return last;
}

class StatusPanelTest : public PanelHarness {};

// A screenshot of the panel against its own paint: the most common grey level is the panel's,
// and the mark is the pixels far from it (at least 100 of 255 levels of luminance), which must
// lie in one small spot.
struct Contrast {
    int background = -1;
    int marked = 0;
    int minX = 1 << 30, maxX = -1;
    int width() const { return maxX - minX + 1; }
};

Contrast shootContrast() {
    Contrast c;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), kPanelHeight);
    if (!shot) return c;
    const int n = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
    auto luminance = [&](int x, int y) {
        const guchar* p = px + y * stride + x * n;
        return int(std::lround(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]));
    };
    std::map<int, int> levels;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ++levels[luminance(x, y)];
    int most = 0;
    for (const auto& [level, count] : levels)
        if (count > most) most = count, c.background = level;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (std::abs(luminance(x, y) - c.background) >= 100) {
                ++c.marked;
                c.minX = std::min(c.minX, x);
                c.maxX = std::max(c.maxX, x);
            }
    g_object_unref(shot);
    return c;
}

struct ThemeCase {
    const char* name;
    // The panel's paint and its own theme.
    PanelLook panel;
    // GTK_THEME of the application (the panel keeps its own).
    const char* appTheme;
    // The panel's paint as a screenshot's luminance, roughly.
    int background;
};

void PrintTo(const ThemeCase& c, std::ostream* out) {
    *out << c.name;
}

class StatusPanelThemeTest : public PanelHarness,
                             public ::testing::WithParamInterface<ThemeCase> {};

const ThemeCase kThemeCases[] = {
    {"LightPanelLightApp", {"1", "Adwaita"}, "Adwaita", 255},
    {"LightPanelDarkApp", {"1", "Adwaita"}, "Adwaita:dark", 255},
    {"DarkPanelLightApp", {"0.15", "Adwaita:dark"}, "Adwaita", 38},
    {"DarkPanelDarkApp", {"0.15", "Adwaita:dark"}, "Adwaita:dark", 38},
};

}  // namespace

TEST_F(StatusPanelTest, ThePanelShowsTheMarkDimmedThenWholeAndDropsItWithTheItem) {
    startPanel();
    // The empty panel, once mapped and painted: white across the strip, nothing else on it.
    const auto empty = shootUntil([](const PanelShot& s) { return s.plain(); });
    ASSERT_TRUE(empty.plain()) << empty.white << " of " << empty.total << " pixels white";

    startBackend();
    auto bar = TrayItem::make(live, std::make_unique<ModelNames>(std::nullopt));
    bar->install();
    ASSERT_TRUE(runMainLoopUntil([&] { return registered(bar->item()->busName()); }));

    // No model: the mark is there, faded to grey, with no fully dark pixel.
    const auto dimmed = shootUntil([](const PanelShot& s) { return s.grey >= 30; });
    EXPECT_GE(dimmed.grey, 30);
    EXPECT_EQ(dimmed.dark, 0);

    // A model loads: the whole mark in the theme's dark text colour, in one small spot, wider
    // than tall as the mark is (its shapes span 16 × 14 points).
    reply("GET /api/state", R"({"status":"ready","model":{"id":"m"}})");
    refreshEngineAndWait();
    const auto whole = shootUntil([](const PanelShot& s) { return s.dark >= 60; });
    ASSERT_GE(whole.dark, 60);
    EXPECT_LE(whole.darkWidth(), 40);
    EXPECT_LE(whole.darkHeight(), kPanelHeight);
    EXPECT_GT(whole.darkWidth(), whole.darkHeight());
    EXPECT_GE(whole.darkHeight(), 10);

    // The item goes: the panel is plain white again.
    bar->uninstall();
    const auto after = shootUntil([](const PanelShot& s) { return s.plain(); });
    EXPECT_TRUE(after.plain()) << after.grey << " grey, " << after.dark << " dark, " << after.other
                               << " other pixels left";
}

TEST_P(StatusPanelThemeTest, TheMarkTakesThePanelsForegroundWhateverTheApplicationsTheme) {
    const ThemeCase& c = GetParam();
    setPanelLook(c.panel);
    startPanel();
    // The empty panel, once painted in its own colour across the strip.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            const auto s = shootContrast();
            return std::abs(s.background - c.background) <= 3 && s.marked == 0;
        },
        std::chrono::seconds(40)));

    // The application's theme, as GTK_THEME gives it to the shell only (the panel runs already;
    // GTK reads the variable again whenever its theme is set).
    ScopedEnv theme("GTK_THEME", c.appTheme);
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", nullptr);

    startBackend();
    reply("GET /api/state", R"({"status":"ready","model":{"id":"m"}})");
    auto bar = TrayItem::make(live, std::make_unique<ModelNames>(std::nullopt));
    refreshEngineAndWait();
    bar->install();
    ASSERT_TRUE(runMainLoopUntil([&] { return registered(bar->item()->busName()); }));

    Contrast shot;
    runMainLoopUntil(
        [&] {
            shot = shootContrast();
            return shot.marked >= 60;
        },
        std::chrono::seconds(20));
    EXPECT_GE(shot.marked, 60) << "the mark barely shows on a panel of luminance "
                               << shot.background;
    EXPECT_NEAR(shot.background, c.background, 3);
    EXPECT_LE(shot.width(), 40);
}

INSTANTIATE_TEST_SUITE_P(Themes, StatusPanelThemeTest, ::testing::ValuesIn(kThemeCases),
                         [](const ::testing::TestParamInfo<ThemeCase>& info) {
                             return std::string(info.param.name);
                         });

namespace {

// How a host shows the item: the button that opens its menu, the columns of its strip where
// items come (GNOME Shell's clock, in the middle, changes on its own), and whether the panel is
// painted white (ours are), so that it has painted once the strip is all white.
struct MenuHost {
    int button = 1;
    int itemsFromX = 0;
    bool whitePanel = true;
};

// Each click on the item opens the menu afresh, as a user meets it: the menu shows below the
// panel, the engine, the server and the models are read again on the second opening as on
// the first, the window stays where it is, and the 1 s refresh of a loading model stops soon
// after Escape closes the menu, whether or not the host says that it closed. The mark the
// host drew stands out from its panel: of the pixels that changed when the item came, at least
// 40 (of some 100 to 170) are 100 or more of 255 levels of luminance from the panel's own, its
// most common level.
class StatusMenuOnPanel : public PanelHarness {
protected:
    void opensAfreshOnEachClick(const MenuHost& host) {
        // The panel without the item, once it has painted and is still.
        if (host.whitePanel) {
            ASSERT_TRUE(shootUntil([](const PanelShot& s) { return s.plain(); }).plain());
        }
        ScreenStrip before;
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                const auto previous = before;
                runMainLoopFor(std::chrono::milliseconds(200));
                before = ScreenStrip::shoot(kPanelHeight);
                return before.width > 0 && !changedSpot(previous, before, host.itemsFromX);
            },
            std::chrono::seconds(40)));

        startBackend();
        reply("GET /api/state",
              R"({"status":"loading","percent":40,"model":{"id":"m","name":"Model M"}})");
        refreshEngineAndWait();
        auto bar = TrayItem::make(live, std::make_unique<ModelNames>(std::nullopt));
        int windows = 0;
        bar->openWindow = [&] { ++windows; };
        const int modelReadsBefore = count("GET /api/models");
        bar->install();
        ASSERT_TRUE(runMainLoopUntil([&] { return registered(bar->item()->busName()); }));
        std::optional<std::pair<int, int>> spot;
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                return (spot = changedSpot(before, ScreenStrip::shoot(), host.itemsFromX))
                    .has_value();
            },
            std::chrono::seconds(20)))
            << "the item never showed on the panel";
        // Let the item settle where the panel lays it out.
        runMainLoopFor(std::chrono::milliseconds(300));
        const auto shown = ScreenStrip::shoot();
        spot = changedSpot(before, shown, host.itemsFromX);
        ASSERT_TRUE(spot.has_value());

        std::map<int, int> levels;
        for (std::size_t i = 0; i < before.rgb.size() / 3; ++i) ++levels[before.luminance(i)];
        const int paint =
            std::max_element(levels.begin(), levels.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
            })->first;
        int changed = 0, standing = 0;
        for (std::size_t i = 0; i < shown.rgb.size() / 3; ++i) {
            if (int(i % std::size_t(shown.width)) < host.itemsFromX ||
                std::equal(&before.rgb[i * 3], &before.rgb[i * 3] + 3, &shown.rgb[i * 3]))
                continue;
            ++changed;
            if (std::abs(shown.luminance(i) - paint) >= 100) ++standing;
        }
        EXPECT_GE(standing, 40) << "the mark barely shows on a panel of luminance " << paint << ": "
                                << standing << " of " << changed << " changed pixels stand out";
        // Showing the item is no opening of its menu, whatever the host asks for meanwhile.
        EXPECT_FALSE(bar->menuOpen());
        EXPECT_EQ(count("GET /api/models"), modelReadsBefore);

        // Where the menu drops down: below the panel, at the item.
        const auto belowPanel = [] { return ScreenStrip::shoot(300, kPanelHeight); };
        const auto closed = belowPanel();
        auto nextClick = std::chrono::steady_clock::now();
        for (int opening = 1; opening <= 2; ++opening) {
            SCOPED_TRACE(opening);
            const int engineReads = count("GET /api/state");
            const int serverReads = count("GET /api/openai");
            const int modelReads = count("GET /api/models");
            // A second apart, as a user clicks twice: quicker clicks are a double click, which
            // GNOME Shell's extension sends as Activate.
            runMainLoopUntil([&] { return std::chrono::steady_clock::now() > nextClick; },
                             std::chrono::seconds(2));
            nextClick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            // No --sync: the pointer is already there for the second click.
            xdotool({"mousemove", std::to_string(spot->first), std::to_string(spot->second),
                     "click", std::to_string(host.button)});
            ASSERT_TRUE(runMainLoopUntil([&] { return count("GET /api/models") > modelReads; },
                                         std::chrono::seconds(20)))
                << "the click did not open the menu afresh";
            EXPECT_GT(count("GET /api/openai"), serverReads);
            EXPECT_GT(count("GET /api/state"), engineReads);
            EXPECT_TRUE(bar->menuOpen());
            EXPECT_TRUE(bar->hasOpenTimer());
            EXPECT_EQ(windows, 0);
            EXPECT_TRUE(
                runMainLoopUntil([&] { return belowPanel() != closed; }, std::chrono::seconds(10)))
                << "no menu showed below the panel";

            xdotool({"key", "Escape"});
            const auto closedBy = std::chrono::steady_clock::now() + StatusMenuOpening::quietClose +
                                  std::chrono::seconds(3);
            ASSERT_TRUE(
                runMainLoopUntil([&] { return !bar->hasOpenTimer(); }, std::chrono::seconds(30)));
            EXPECT_LE(std::chrono::steady_clock::now(), closedBy)
                << "the 1 s refresh ran on long after the menu closed";
            EXPECT_FALSE(bar->menuOpen());
            EXPECT_TRUE(
                runMainLoopUntil([&] { return belowPanel() == closed; }, std::chrono::seconds(10)))
                << "the menu stayed on the screen";
        }
        // A primary click on a host that opens the menu with another button is Activate.
        if (host.button != 1) {
            xdotool({"click", "1"});
            EXPECT_TRUE(runMainLoopUntil([&] { return windows == 1; }, std::chrono::seconds(20)))
                << "a primary click did not show the window";
        }
        bar.reset();
    }
};

int screenWidth() {
    return gdk_window_get_width(gdk_get_default_root_window());
}

}  // namespace

TEST_F(StatusMenuOnPanel, XfcePanelOpensTheMenuAfreshOnEachPrimaryClick) {
    startPanel();
    opensAfreshOnEachClick({.button = 1});
}

// LXQt's panel of Debian 12 takes no notice of ItemIsMenu: its menu is on the secondary button.
TEST_F(StatusMenuOnPanel, LxqtPanelOpensTheMenuAfreshOnEachSecondaryClick) {
    if (!startLxqtPanel()) GTEST_SKIP() << "lxqt-panel is not installed or did not start here";
    opensAfreshOnEachClick({.button = 3});
}

// GNOME Shell's AppIndicator extension puts the item in the top bar's right-hand box.
TEST_F(StatusMenuOnPanel, GnomeShellOpensTheMenuAfreshOnEachPrimaryClick) {
    if (const auto whyNot = startGnomeShell()) GTEST_SKIP() << *whyNot;
    opensAfreshOnEachClick({.button = 1, .itemsFromX = screenWidth() * 2 / 3, .whitePanel = false});
}

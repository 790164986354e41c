// The mark's symbolic icons on disk: one file per frame, badge and dimmed look, in folders and
// files only the user may open, each a well-formed SVG that GTK finds in the theme folder, takes
// as symbolic, and recolours into the very picture the pixmaps show.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cmath>
#include <set>

#include "ShellPolicy/MarkAnimation.h"
#include "StudioShell/StatusItem/MarkIcons.h"
#include "StudioShell/StatusItem/MarkPicture.h"
#include "Support/TestSupport.h"

using namespace nimbal;
using namespace nimbal::test;

namespace {

constexpr const char* kAppId = "test.nimbal.Marks";

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whether GLib's markup parser reads the whole text without an error.
bool wellFormed(const std::string& text, std::string& why) {
    GMarkupParser parser{};
    GMarkupParseContext* context =
        g_markup_parse_context_new(&parser, GMarkupParseFlags(0), nullptr, nullptr);
    GError* error = nullptr;
    const bool ok =
        g_markup_parse_context_parse(context, text.data(), gssize(text.size()), &error) &&
        g_markup_parse_context_end_parse(context, &error);
    if (error) why = error->message;
    g_clear_error(&error);
    g_markup_parse_context_free(context);
    return ok;
}

}  // namespace

TEST(MarkIcons, EveryLookIsAnOwnerOnlySymbolicIconThatRecoloursIntoThePicture) {
    TempHome home;
    const fs::path theme = MarkIcons::defaultThemePath(kAppId);
    EXPECT_EQ(theme, home.home() / ".run" / kAppId / "icons");
    auto icons = MarkIcons::write(theme, kAppId);
    ASSERT_TRUE(icons.hasValue()) << icons.error();

    const fs::path status = theme / "hicolor" / "scalable" / "status";
    for (const fs::path& folder :
         {theme.parent_path(), theme, theme / "hicolor", theme / "hicolor" / "scalable", status})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;

    // The host's way: the item's theme folder ahead of the usual ones.
    GtkIconTheme* lookup = gtk_icon_theme_new();
    gtk_icon_theme_prepend_search_path(lookup, theme.c_str());
    const GdkRGBA red{1, 0, 0, 1};

    std::set<std::string> names;
    for (std::int64_t frame = MarkIcons::firstFrame; frame <= MarkIcons::lastFrame; ++frame)
        for (const bool badge : {false, true})
            for (const bool dimmed : {false, true}) {
                const std::string name = icons->iconName(frame, badge, dimmed);
                SCOPED_TRACE(name);
                names.insert(name);
                const fs::path file = icons->file(frame, badge, dimmed);
                EXPECT_EQ(file, status / (name + ".svg"));
                ASSERT_TRUE(fs::is_regular_file(file));
                EXPECT_EQ(modeOf(file), 0600u);
                std::string why;
                EXPECT_TRUE(wellFormed(readFile(file), why)) << why;

                GtkIconInfo* info = gtk_icon_theme_lookup_icon(lookup, name.c_str(), 36,
                                                               GTK_ICON_LOOKUP_FORCE_SIZE);
                ASSERT_NE(info, nullptr);
                EXPECT_EQ(fs::path(gtk_icon_info_get_filename(info)), file);
                EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
                gboolean symbolic = FALSE;
                GError* error = nullptr;
                GdkPixbuf* drawn = gtk_icon_info_load_symbolic(info, &red, nullptr, nullptr,
                                                               nullptr, &symbolic, &error);
                g_object_unref(info);
                ASSERT_NE(drawn, nullptr) << (error ? error->message : "");
                EXPECT_TRUE(symbolic);
                ASSERT_EQ(gdk_pixbuf_get_width(drawn), 36);
                ASSERT_EQ(gdk_pixbuf_get_n_channels(drawn), 4);

                // Against the 2x pixmap of the same look: the same coverage, all of it in the
                // colour asked for (the band and the ring are cut, not painted).
                const auto light = frame < 0 ? std::nullopt : MarkAnimation::light(frame);
                const auto picture = trayIcon(light, badge, dimmed, MarkTone::dark);
                const auto& pixmap = picture->pixmaps[1];
                const guchar* px = gdk_pixbuf_get_pixels(drawn);
                const int stride = gdk_pixbuf_get_rowstride(drawn);
                double difference = 0;
                int worst = 0, offColour = 0;
                for (int y = 0; y < 36; ++y)
                    for (int x = 0; x < 36; ++x) {
                        const guchar* p = px + y * stride + x * 4;
                        const int d = std::abs(int(p[3]) - pixmap.alphaAt(x, y));
                        difference += d;
                        worst = std::max(worst, d);
                        if (p[3] >= 64 && (p[0] < 240 || p[1] > 15 || p[2] > 15)) ++offColour;
                    }
                g_object_unref(drawn);
                EXPECT_LE(difference / (36 * 36), 2.0);
                EXPECT_LE(worst, 40);
                EXPECT_EQ(offColour, 0);
            }
    g_object_unref(lookup);

    // One name per look, and nothing else left in the folder (no temporary files).
    EXPECT_EQ(names.size(), 48u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(status)) {
        ++files;
        EXPECT_EQ(entry.path().extension(), ".svg") << entry.path();
    }
    EXPECT_EQ(files, names.size());
}

TEST(MarkIcons, WithoutARuntimeFolderTheyGoToAPrivateFolderUnderTheCache) {
    TempHome home;
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path theme = MarkIcons::defaultThemePath(kAppId);
    EXPECT_EQ(theme, home.cache() / kAppId / "icons");
    // An application folder and an icon left open to others by something else are narrowed.
    fs::create_directories(theme.parent_path());
    fs::permissions(theme.parent_path(), fs::perms(0755), fs::perm_options::replace);
    const fs::path stale =
        theme / "hicolor/scalable/status" / (std::string(kAppId) + "-mark-plain-symbolic.svg");
    writeFile(stale, "old");
    fs::permissions(stale, fs::perms(0644), fs::perm_options::replace);
    auto icons = MarkIcons::write(theme, kAppId);
    ASSERT_TRUE(icons.hasValue()) << icons.error();
    EXPECT_EQ(modeOf(theme.parent_path()), 0700u);
    EXPECT_EQ(icons->file(-1, false, false), stale);
    EXPECT_EQ(modeOf(stale), 0600u);
    EXPECT_NE(readFile(stale), "old");
    EXPECT_EQ(modeOf(icons->file(10, true, true)), 0600u);
}

// The studio page's logo is the application's mark: rendered, it is the picture the icon set
// draws with cairo, the one the taskbar and About show.
#include <gtest/gtest.h>
//
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "GLibBase/GObjectPtr.h"

using namespace nimbal;
namespace fs = std::filesystem;

namespace {

GObjectPtr<GdkPixbuf> load(const fs::path& file, int side) {
    GError* error = nullptr;
    auto picture = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_file_at_size(file.c_str(), side, side, &error));
    if (error) {
        ADD_FAILURE() << file.string() << ": " << error->message;
        g_error_free(error);
    }
    return picture;
}

TEST(PageLogo, RendersAsTheBundlesIcon) {
    const int side = 128;
    const auto logo = load(fs::path(NIMBAL_SOURCE_DIR) / "host/public/icon.svg", side);
    const auto icon = load(fs::path(NIMBAL_BUNDLE_DIR) / "Resources/nimbal.png", side);
    ASSERT_TRUE(logo && icon);
    for (GdkPixbuf* p : {logo.get(), icon.get()}) {
        ASSERT_EQ(gdk_pixbuf_get_width(p), side);
        ASSERT_EQ(gdk_pixbuf_get_height(p), side);
        ASSERT_EQ(gdk_pixbuf_get_n_channels(p), 4);
    }
    // Edges may be smoothed differently by the two renderers; the rest is the same picture.
    int differing = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const guchar* a = gdk_pixbuf_read_pixels(logo.get()) +
                              y * gdk_pixbuf_get_rowstride(logo.get()) + x * 4;
            const guchar* b = gdk_pixbuf_read_pixels(icon.get()) +
                              y * gdk_pixbuf_get_rowstride(icon.get()) + x * 4;
            // Colour counts as far as the pixel is seen.
            bool same = std::abs(a[3] - b[3]) <= 48;
            for (int c = 0; c < 3 && same; ++c)
                same = std::abs(a[c] * a[3] - b[c] * b[3]) <= 48 * 255;
            if (!same) ++differing;
        }
    EXPECT_LT(differing, side * side / 100) << "pixels that differ of " << side * side;
}

}  // namespace

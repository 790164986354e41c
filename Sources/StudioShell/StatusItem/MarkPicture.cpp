/*
 * Draws the mark with cairo and packs it into pixmaps of plain ARGB bytes. trayIcon renders two
 * sizes through render, which calls drawMark on a fresh transparent surface and converts the
 * result. Within drawMark the order matters: the shapes come first, the light band is cut out of
 * them, the badge goes on top, and dimming fades the finished whole.
 */
#include "StudioShell/StatusItem/MarkPicture.h"

#include <cmath>

#include "ShellPolicy/MarkGeometry.h"

namespace nimbal {

namespace {

// Appends a closed outline to the current path without starting a new one, so several can share
// one fill. The points must not be empty, as the first is read unchecked.
void polygon(cairo_t* cr, const std::vector<MarkGeometry::Point>& points) {
    cairo_move_to(cr, points.front().x, points.front().y);
    for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x, points[i].y);
    cairo_close_path(cr);
}

// Adds a unit circle stretched to the rectangle. The new sub-path keeps cairo from drawing a line
// from the previous point, and restoring the matrix leaves the path already added in place.
void ellipse(cairo_t* cr, const MarkGeometry::Rect& r) {
    cairo_save(cr);
    cairo_translate(cr, r.x + r.width / 2, r.y + r.height / 2);
    cairo_scale(cr, r.width / 2, r.height / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
}

void setTone(cairo_t* cr, MarkTone tone, double alpha) {
    const double v = tone == MarkTone::light ? 1.0 : 0.0;
    cairo_set_source_rgba(cr, v, v, v, alpha);
}

MarkPicture::Pixmap render(int scale, std::optional<double> light, bool badge, bool dimmed,
                           MarkTone tone) {
    const int side = static_cast<int>(MarkGeometry::size) * scale;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t* cr = cairo_create(surface);
    // Lets drawMark work in the mark's own units at each scale.
    cairo_scale(cr, scale, scale);
    drawMark(cr, light, badge, dimmed, tone);
    cairo_destroy(cr);
    // Pending drawing must reach the memory before the pixels are read directly.
    cairo_surface_flush(surface);

    MarkPicture::Pixmap out{side, side, std::vector<std::uint8_t>(std::size_t(side) * side * 4)};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < side; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < side; ++x) {
            // cairo keeps native-endian premultiplied pixels.
            const std::uint32_t p = row[x];
            const unsigned a = p >> 24;
            // Undoes the premultiplication, rounding to nearest: alpha 128 with a stored 64 gives
            // (64 * 255 + 64) / 128 = 128. Fully transparent pixels become 0, which also avoids
            // dividing by zero.
            auto channel = [&](unsigned shift) -> std::uint8_t {
                const unsigned c = (p >> shift) & 0xff;
                return a ? static_cast<std::uint8_t>((c * 255 + a / 2) / a) : 0;
            };
            std::uint8_t* q = &out.argb[(std::size_t(y) * side + x) * 4];
            // Written byte by byte as A, R, G, B, so the result is the same on little-endian and
            // big-endian machines.
            q[0] = static_cast<std::uint8_t>(a);
            q[1] = channel(16);
            q[2] = channel(8);
            q[3] = channel(0);
        }
    }
    cairo_surface_destroy(surface);
    return out;
}

}  // namespace

void drawMark(cairo_t* cr, std::optional<double> light, bool badge, bool dimmed, MarkTone tone) {
    // The dimmed look fades the whole picture, so it is drawn in a group and painted faded.
    if (dimmed) cairo_push_group(cr);

    setTone(cr, tone, 1.0);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    polygon(cr, MarkGeometry::lowerShape());
    polygon(cr, MarkGeometry::upperShape());
    cairo_fill(cr);

    if (light) {
        const auto band = MarkGeometry::band(*light);
        cairo_pattern_t* gradient =
            cairo_pattern_create_linear(band.from.x, band.from.y, band.to.x, band.to.y);
        for (const auto& stop : MarkGeometry::bandStops)
            cairo_pattern_add_color_stop_rgba(gradient, stop.offset, 0, 0, 0, stop.alpha);
        // Beyond the band's ends the source is transparent and removes nothing; a gradient's
        // default would extend its end stops across the mark.
        cairo_pattern_set_extend(gradient, CAIRO_EXTEND_NONE);
        cairo_save(cr);
        // DEST_OUT keeps the destination times one minus the source alpha, so a stop of alpha 0.25
        // leaves 75% opacity. The stops' black never shows.
        cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OUT);
        cairo_set_source(cr, gradient);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_pattern_destroy(gradient);
    }

    // After the band, so the badge is never dimmed by it.
    if (badge) {
        cairo_save(cr);
        // Erases the mark inside this ellipse to full transparency, so the background shows around
        // the dot wherever the dot does not cover it.
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        ellipse(cr, MarkGeometry::badgeClearing());
        cairo_fill(cr);
        cairo_restore(cr);
        setTone(cr, tone, 1.0);
        ellipse(cr, MarkGeometry::badgeDot);
        cairo_fill(cr);
    }

    if (dimmed) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, MarkGeometry::dimmedAlpha);
    }
}

std::shared_ptr<const MarkPicture> trayIcon(std::optional<double> light, bool badge, bool dimmed,
                                            MarkTone tone, std::string iconName,
                                            std::string iconThemePath) {
    auto picture = std::make_shared<MarkPicture>();
    picture->iconName = std::move(iconName);
    picture->iconThemePath = std::move(iconThemePath);
    picture->pixmaps[0] = render(1, light, badge, dimmed, tone);
    // Rendered afresh from the geometry at double size, not enlarged from the first pixmap, so its
    // edges stay sharp.
    picture->pixmaps[1] = render(2, light, badge, dimmed, tone);
    return picture;
}

}  // namespace nimbal

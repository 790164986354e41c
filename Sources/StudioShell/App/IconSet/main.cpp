// Draws the application icon at build time, from the same mark the status item draws:
//   nimbal-icons HICOLOR-DIR NAME SIZE...
// writes HICOLOR-DIR/<n>x<n>/apps/NAME.png for each SIZE n, and HICOLOR-DIR/scalable/apps/NAME.svg
// (MarkSvg's document, which the studio page also shows as its logo).
#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "ShellPolicy/MarkGeometry.h"
#include "ShellPolicy/MarkSvg.h"
#include "StudioShell/StatusItem/MarkPicture.h"
#include "StudioShell/platform/AtomicWrite.h"

namespace fs = std::filesystem;
using namespace nimbal;

namespace {

void roundedSquare(cairo_t* cr, double side) {
    const double r = side * MarkGeometry::iconCornerRadius;
    cairo_new_sub_path(cr);
    cairo_arc(cr, side - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, side - r, side - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, side - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The icon on a `side` × `side` canvas.
void drawIcon(cairo_t* cr, double side) {
    roundedSquare(cr, side);
    const auto& ground = MarkGeometry::iconBackground;
    cairo_set_source_rgb(cr, ground[0] / 255.0, ground[1] / 255.0, ground[2] / 255.0);
    cairo_fill(cr);

    // The plain mark in its light tone fills the square as it fills the status item's picture.
    cairo_save(cr);
    cairo_scale(cr, side / MarkGeometry::size, side / MarkGeometry::size);
    drawMark(cr, std::nullopt, false, false, MarkTone::light);
    cairo_restore(cr);
}

bool succeeded(cairo_status_t status, const fs::path& file) {
    if (status == CAIRO_STATUS_SUCCESS) return true;
    std::cerr << "nimbal-icons: " << file.string() << ": " << cairo_status_to_string(status)
              << "\n";
    return false;
}

bool writePng(const fs::path& file, int side) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t* cr = cairo_create(surface);
    drawIcon(cr, side);
    cairo_destroy(cr);
    cairo_status_t status = cairo_surface_status(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    return succeeded(status, file);
}

bool writeSvg(const fs::path& file) {
    if (auto failure = writeAtomically(file, MarkSvg::icon())) {
        std::cerr << "nimbal-icons: " << *failure << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto usage = [] {
        std::cerr << "usage: nimbal-icons HICOLOR-DIR NAME SIZE...\n";
        return 2;
    };
    if (argc < 4) return usage();
    const fs::path root = argv[1];
    const std::string name = argv[2];
    std::error_code error;
    for (int i = 3; i < argc; ++i) {
        const int side = std::atoi(argv[i]);
        if (side < 1 || side > 4096) return usage();
        const fs::path dir = root / (std::to_string(side) + "x" + std::to_string(side)) / "apps";
        fs::create_directories(dir, error);
        if (!writePng(dir / (name + ".png"), side)) return 1;
    }
    fs::create_directories(root / "scalable/apps", error);
    if (!writeSvg(root / "scalable/apps" / (name + ".svg"))) return 1;
    cairo_debug_reset_static_data();
    return 0;
}

#pragma once
// One picture of the menu bar mark as a StatusNotifierItem carries it: the name of its symbolic
// icon in the theme folder the application wrote (MarkIcons), which hosts recolour to the
// panel's foreground, and the same picture drawn with cairo at 1x and 2x as ARGB32 pixmaps for
// hosts that read only those. Pixmaps cannot be recoloured, so they are drawn in one tone:
// dark for light panels, light for dark ones.
#include <cairo.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbal {

enum class MarkTone { dark, light };

struct MarkPicture {
    struct Pixmap {
        int width = 0;
        int height = 0;
        // ARGB32 in network byte order, not premultiplied.
        std::vector<std::uint8_t> argb;
        // The alpha (0 to 255) of the pixel at (x, y).
        int alphaAt(int x, int y) const { return argb[(std::size_t(y) * width + x) * 4]; }
    };
    // 18 × 18 and 36 × 36 pixels.
    std::array<Pixmap, 2> pixmaps;
    // The symbolic icon and the theme folder it is in; both empty when there are no icons.
    std::string iconName;
    std::string iconThemePath;
};

// Draws the mark into `cr`, whose user space is the picture's 18 × 18 points. `light` is the
// band's place as a fraction of the sweep, absent for the plain mark.
void drawMark(cairo_t* cr, std::optional<double> light, bool badge, bool dimmed, MarkTone tone);

// A new picture at both scales, naming the symbolic icon of the same look.
std::shared_ptr<const MarkPicture> trayIcon(std::optional<double> light, bool badge, bool dimmed,
                                            MarkTone tone, std::string iconName = {},
                                            std::string iconThemePath = {});

}  // namespace nimbal

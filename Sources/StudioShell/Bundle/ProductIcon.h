#pragma once
// The product's icon, for the window and the About panel.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <string>

#include "GLibBase/GObjectPtr.h"

namespace nimbal {

// The bundle's own copy of the icon, used when the desktop's icon theme has none.
inline constexpr const char* kProductIconFile = "nimbal.png";

// `size` × `size` pixels: the icon theme's icon named after the application id, or the
// installed "nimbal", else the bundle's Resources/nimbal.png (128 px); empty when none loads.
GObjectPtr<GdkPixbuf> productIcon(int size);

}  // namespace nimbal

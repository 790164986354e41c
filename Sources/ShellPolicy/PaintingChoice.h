#pragma once
// How the web engine paints the page. With a GPU: its defaults (the GPU painter, GL
// compositing). Without one both would run on a software GL, which costs far more memory and
// processor time than the CPU painter, and the shell's own process would bring up that GL display
// at each launch (tens of milliseconds on the main thread before the page can load): so the
// page is painted by the CPU painter, without compositing.
#include <map>
#include <string>
#include <string_view>

namespace nimbal::PaintingChoice {

// Read by the engine in the shell's process and in its web processes, which take the shell's
// environment.
inline constexpr std::string_view cpuPaintingKey = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
inline constexpr std::string_view noCompositingKey = "WEBKIT_DISABLE_COMPOSITING_MODE";

// The engine switches to set, with their values: none when there is a GPU render node to open
// and the user does not force software GL (LIBGL_ALWAYS_SOFTWARE); otherwise each switch the
// user has not set, to "1". A value the user set stands.
std::map<std::string, std::string> engineSwitches(const std::map<std::string, std::string>& env,
                                                  bool hasRenderNode);

}  // namespace nimbal::PaintingChoice

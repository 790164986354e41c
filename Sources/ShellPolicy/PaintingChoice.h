#pragma once
// Where the web engine paints the page: with its GPU painter (its default) or its CPU painter.
// Without a GPU the GPU painter runs on a software GL, which costs far more memory and processor
// time than the CPU painter; compositing stays on GL either way.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbal::PaintingChoice {

// Read by the engine's web processes, which take the shell's environment.
inline constexpr std::string_view cpuPaintingKey = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The value to give `cpuPaintingKey`, or nothing to leave the environment as it is. A value the
// user set stands; otherwise "1" when there is no GPU render node to open or the user forces
// software GL (LIBGL_ALWAYS_SOFTWARE).
std::optional<std::string> cpuPaintingValue(const std::map<std::string, std::string>& env,
                                            bool hasRenderNode);

}  // namespace nimbal::PaintingChoice

#pragma once
// Chooses how the web engine paints on this machine, before the engine starts its processes.
#include <filesystem>

namespace nimbal::EnginePainting {

// True when `folder` (the machine's DRM devices) holds a GPU render node this user may open.
bool hasRenderNode(const std::filesystem::path& folder = "/dev/dri");

// Puts the painting choice in this process's environment, which the engine's processes take.
// Called first thing in main: changing the environment is only safe while no other thread runs.
void chooseBeforeThreads();

}  // namespace nimbal::EnginePainting

#pragma once
// Showing a folder to the user in the desktop's file manager.
#include <filesystem>

namespace nimbal::FileManager {

// Asks the file manager (org.freedesktop.FileManager1 on the session bus) to open a window
// with `folder` selected, without waiting for it; when no file manager answers, the folder
// is opened with the desktop's default handler instead. The folder is not created and need
// not exist. Main thread.
void reveal(const std::filesystem::path& folder);

}  // namespace nimbal::FileManager

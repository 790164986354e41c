#pragma once
// The desktop's own services that the shell hands work to. (Not "Desktop": that name is
// the enumeration of desktops the texts are worded for.)
#include <string>

namespace nimbal::DesktopServices {

// Opens an address with the desktop's default handler for its scheme (browser, mail
// program). Returns whether a handler was launched.
bool openURI(const std::string& uri);

// The display's bell.
void beep();

}  // namespace nimbal::DesktopServices

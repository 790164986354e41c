#pragma once
// The desktop's clipboard (the CLIPBOARD selection, not the primary selection).
#include <string>

namespace nimbal::Clipboard {

// Replaces the clipboard's contents with `text` as plain text, and hands it to the
// clipboard manager, when one runs, so it outlives the application. Main thread.
void setText(const std::string& text);

}  // namespace nimbal::Clipboard

/*
 * Sets the clipboard's text first and stores it second, since only contents already set can be
 * handed over.
 */
#include "StudioShell/platform/Clipboard.h"

#include <gtk/gtk.h>

#include "GLibBase/MainThread.h"

namespace nimbal::Clipboard {

void setText(const std::string& text) {
    assertMainThread();
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
}

}  // namespace nimbal::Clipboard

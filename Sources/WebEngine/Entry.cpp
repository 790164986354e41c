// The library's one export, looked up by the shell when it loads the library.
#include "StudioShell/Window/WebEngine.h"
#include "WebEngine/WebKitView.h"

extern "C" __attribute__((visibility("default"))) const nimbal::WebEngineEntry*
nimbal_web_engine() {
    static const nimbal::WebEngineEntry entry{&nimbal::WebKitView::make};
    return &entry;
}

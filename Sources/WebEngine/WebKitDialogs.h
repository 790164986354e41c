#pragma once
// The page's script dialogs and file requests as the engine hands them over, held until
// answered.
#include <webkit2/webkit2.h>

#include <memory>

#include "StudioShell/Window/StudioWebView.h"

namespace nimbal {

std::shared_ptr<StudioWebView::ScriptDialog> scriptDialogOf(WebKitScriptDialog* dialog);
std::shared_ptr<StudioWebView::FileRequest> fileRequestOf(WebKitFileChooserRequest* request);

}  // namespace nimbal

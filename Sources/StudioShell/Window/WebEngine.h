#pragma once
// The web engine's half of the shell, a library of its own (nimbal-web-engine.so beside the
// executable). Binding the engine's libraries takes tens of milliseconds before anything can
// run, so the shell starts without them: the window goes on screen while another thread loads
// this library, and the web view is made from it once the window has painted. A second
// launch, which only hands over to the running one, never loads it.
#include <memory>
#include <string>

#include "ShellPolicy/Expected.h"
#include "StudioShell/Window/StudioWebView.h"

namespace nimbal {

// What the library offers: one table, from its one exported function.
struct WebEngineEntry {
    std::shared_ptr<StudioWebView> (*makeWebView)(const StudioWebView::Options& options);
};

namespace WebEngine {

// Starts loading the library on a thread of its own; once, from the main thread, after the
// environment is settled (the painting choice), since the engine's libraries read it.
void preload();
// The library's table, waiting for the load when it is still under way (loading it here when
// nothing started it); the error's text when it cannot be loaded.
Expected<const WebEngineEntry*, std::string> load();

}  // namespace WebEngine

}  // namespace nimbal

// The library's one export. Programs that link the engine's objects in (the tests) define it
// themselves, and then nothing is loaded.
extern "C" const nimbal::WebEngineEntry* nimbal_web_engine();

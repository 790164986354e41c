#include "StudioShell/Window/WebEngine.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "GLibBase/MainThread.h"
#include "StudioShell/Bundle/Bundle.h"

// Weak: defined only where the engine's objects are linked into the program.
extern "C" const nimbal::WebEngineEntry* nimbal_web_engine() __attribute__((weak));

namespace nimbal {

namespace {

constexpr const char* kLibraryName = "nimbal-web-engine.so";
using Loaded = Expected<const WebEngineEntry*, std::string>;

Loaded open(const std::filesystem::path& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return unexpected(std::string(why ? why : "the library could not be loaded"));
    }
    // Kept open for the rest of the run: the views it makes live as long.
    auto* entry = reinterpret_cast<const WebEngineEntry* (*)()>(dlsym(handle, "nimbal_web_engine"));
    if (!entry) return unexpected(library.string() + " is not this version's web engine");
    return entry();
}

// The thread that loads the library, joined by the first load() or at the end of the run.
struct Loading {
    std::once_flag started;
    std::thread thread;
    std::optional<Loaded> result;
    ~Loading() {
        if (thread.joinable()) thread.join();
    }
};

Loading& loading() {
    static Loading state;
    return state;
}

std::filesystem::path libraryPath() {
    return Bundle::main().root() / kLibraryName;
}

}  // namespace

void WebEngine::preload() {
    assertMainThread();
    if (nimbal_web_engine) return;
    Loading& state = loading();
    std::call_once(state.started, [&state] {
        state.thread = std::thread([&state, path = libraryPath()] { state.result = open(path); });
    });
}

Expected<const WebEngineEntry*, std::string> WebEngine::load() {
    assertMainThread();
    if (nimbal_web_engine) return nimbal_web_engine();
    Loading& state = loading();
    std::call_once(state.started, [&state] { state.result = open(libraryPath()); });
    if (state.thread.joinable()) state.thread.join();
    return *state.result;
}

}  // namespace nimbal

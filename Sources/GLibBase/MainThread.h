#pragma once
// The one check behind "main thread only". The main thread is the process's first thread,
// where GTK and the default main context run, or a thread that has acquired that context
// (a test may run a loop elsewhere). Debug builds stop the process at a call from any other
// thread, naming the function; with NDEBUG the check is compiled out.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace nimbal {

inline bool isMainThread() {
    return ::gettid() == ::getpid() || g_main_context_is_owner(g_main_context_default());
}

#ifdef NDEBUG
inline void assertMainThread() {}
#else
inline void assertMainThread(std::source_location where = std::source_location::current()) {
    if (isMainThread()) return;
    std::fprintf(stderr, "%s:%u: %s was called off the main thread\n", where.file_name(),
                 where.line(), where.function_name());
    std::abort();
}
#endif

}  // namespace nimbal

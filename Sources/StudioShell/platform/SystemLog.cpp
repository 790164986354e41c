/*
 * Sends each line to syslog, then to stderr if the echo is on, then to the sink if one is set. The
 * sink lives in a function-local static guarded by one mutex, which write and setSink both take.
 */
#include "StudioShell/platform/SystemLog.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace nimbal::SystemLog {
namespace {

std::mutex& lock() {
    static std::mutex m;
    return m;
}

std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> s;
    return s;
}

}  // namespace

void write(const std::string& line) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("nimbal", LOG_PID, LOG_USER); });
    ::syslog(LOG_NOTICE, "%s", line.c_str());
    // Decided once, at the first write; changing the variable later has no effect.
    static const bool echo = [] {
        const char* v = std::getenv("NIMBAL_LOG_STDERR");
        return v && std::strcmp(v, "1") == 0;
    }();
    if (echo) std::fprintf(stderr, "nimbal: %s\n", line.c_str());
    // Copied under the lock but called outside it, so a sink may call setSink itself without a
    // deadlock.
    std::function<void(const std::string&)> s;
    {
        std::lock_guard<std::mutex> g(lock());
        s = sink();
    }
    if (s) s(line);
}

void setSink(std::function<void(const std::string&)> s) {
    std::lock_guard<std::mutex> g(lock());
    sink() = std::move(s);
}

}  // namespace nimbal::SystemLog

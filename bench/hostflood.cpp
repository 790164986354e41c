// Memory of the shell while a host floods its standard output: runs one host of the test
// fixtures in `flood` mode and prints the growth of this process's peak resident size.
//   bench.hostflood <fixtures/hosts/host.js> <MiB> <line length, 0 for no line feed>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/BackendEnvironment.h"
#include "StudioShell/platform/SystemLog.h"

namespace {

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s host.js MiB line-length\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1], mib = argv[2], lineLength = argv[3];
    long lines = 0;
    nimbal::SystemLog::setSink([&](const std::string&) { ++lines; });

    nimbal::Backend::Options options;
    options.readyTimeout = 60;
    options.plan = [=]() -> nimbal::Expected<nimbal::Backend::LaunchPlan, nimbal::BackendError> {
        auto node = nimbal::BackendEnvironment::findNode();
        if (!node) return nimbal::unexpected(nimbal::BackendError::noNode());
        return nimbal::Backend::LaunchPlan{
            node->string(), {host, "flood", mib, lineLength}, "/", nimbal::processEnvironment()};
    };
    auto backend = std::make_shared<nimbal::Backend>(options);
    const long before = statusKb("VmRSS:");
    const auto began = std::chrono::steady_clock::now();
    bool failed = false, exited = false;
    backend->onUnexpectedExit = [&](std::int32_t, std::string) { exited = true; };
    backend->start([&](nimbal::Backend::StartResult r) { failed = !r; });
    while (!exited && !failed) g_main_context_iteration(nullptr, TRUE);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (failed) {
        std::fprintf(stderr, "the host did not start\n");
        return 1;
    }
    std::printf("%ld %.2f %ld\n", statusKb("VmHWM:") - before, seconds, lines);
    return 0;
}

#include "StudioShell/App/Timing.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "ShellPolicy/TimingFormat.h"
#include "StudioShell/platform/ProcessEnvironment.h"

namespace nimbal::Timing {
namespace {

using Clock = std::chrono::steady_clock;

// The kernel's start time of this process (field 22 of /proc/self/stat, in clock ticks
// since boot) as a point on the steady clock; the current time when that cannot be read.
Clock::time_point kernelStart() {
    const auto now = Clock::now();
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line)) return now;
    auto close = line.rfind(')');
    if (close == std::string::npos) return now;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Fields after the command name start at 3 (state); start time is field 22.
    for (int i = 3; i < 22; ++i)
        if (!(rest >> field)) return now;
    unsigned long long ticks = 0;
    if (!(rest >> ticks)) return now;
    long hz = ::sysconf(_SC_CLK_TCK);
    timespec boot{};
    if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
    const double sinceBoot = static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9;
    const double age = sinceBoot - static_cast<double>(ticks) / static_cast<double>(hz);
    if (age < 0 || age > 365.0 * 24 * 3600) return now;
    return now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(age));
}

Clock::time_point processStart() {
    static const Clock::time_point start = kernelStart();
    return start;
}

}  // namespace

bool enabled() {
    static const bool on = TimingFormat::enabled(processEnvironment());
    return on;
}

double sinceStart() {
    return std::chrono::duration<double>(Clock::now() - processStart()).count();
}

void write(const std::string& line) {
    const std::string out = line + "\n";
    // One write so lines from several threads never interleave; a failure is ignored.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
}

void mark(const std::string& name, std::optional<double> since, std::optional<double> pageMs) {
    if (!enabled()) return;
    write(TimingFormat::line(name, since.value_or(sinceStart()), pageMs));
}

}  // namespace nimbal::Timing

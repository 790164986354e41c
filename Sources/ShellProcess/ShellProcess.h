#pragma once
// Running a command with a time-out, and streaming a pipe on a thread of its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbal::ShellProcess {

// Runs `path` with `args` (no PATH search), standard input and error on /dev/null, and
// returns what it wrote on standard output, or absent when it cannot be launched, does not
// exit within `timeoutSeconds` (it is then sent SIGTERM, and 1 s later its process group
// SIGKILL), its output
// does not end within 1 s of its exit, or the output is not valid UTF-8. The exit status is
// not looked at. The pipe is read on another thread, so a command that floods it never
// stalls, and the child is always reaped (it is started through ChildProcess, in a process
// group of its own). Blocks the caller.
std::optional<std::string> capture(const std::string& path, const std::vector<std::string>& args,
                                   double timeoutSeconds);

// Starts a reader thread for `fd` and returns at once. `onData` runs on that thread once per
// chunk read; at end of file (or a read error) the thread runs `onEnd`, when given, and stops.
// Ownership: `read` takes `fd` and closes it when the thread stops; it closes nothing else.
// The caller must not close or reuse `fd` after handing it over.
void read(int fd, std::function<void(std::vector<uint8_t>)> onData,
          std::function<void()> onEnd = nullptr);

}  // namespace nimbal::ShellProcess

#pragma once
// Shared test helpers: a private HOME with its own XDG folders, a scoped environment
// override, child processes that are always ended, a private X display with a session
// bus for GUI tests, and a way to run the GLib main loop until something happens.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbal::test {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) one environment variable and restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A file ("inherited-marker") and a pipe this process holds without close-on-exec, as a
// careless library would leave them: a child must get neither. Closed when this goes.
class InheritableDescriptors {
public:
    InheritableDescriptors();
    ~InheritableDescriptors();
    InheritableDescriptors(const InheritableDescriptors&) = delete;
    InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;
    static constexpr const char* kFileName = "inherited-marker";
    // What /proc shows for either end of the pipe ("pipe:[inode]").
    const std::string& pipeLink() const { return pipeLink_; }

private:
    TempDir dir_;
    int file_ = -1;
    int pipe_[2] = {-1, -1};
    std::string pipeLink_;
};

// A temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR inside it, all set for the test's lifetime.
class TempHome {
public:
    TempHome();
    const fs::path& home() const { return dir_.path(); }
    fs::path config() const { return home() / ".config"; }
    fs::path data() const { return home() / ".local/share"; }
    fs::path cache() const { return home() / ".cache"; }

private:
    TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A child process that is killed (SIGKILL to its process group) and reaped when the
// object goes, unless it has already been waited for.
class Child {
public:
    // argv[0] is looked up in PATH. stdout/stderr go to `logFile` when given.
    explicit Child(std::vector<std::string> argv, std::optional<fs::path> logFile = std::nullopt);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // Waits up to `timeout` for the exit; returns the wait status, or nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A private Xvfb display and a private session bus; DISPLAY and
// DBUS_SESSION_BUS_ADDRESS point at them until the object goes, and both are ended then.
class GuiSession {
public:
    GuiSession();
    ~GuiSession();
    GuiSession(const GuiSession&) = delete;
    GuiSession& operator=(const GuiSession&) = delete;
    const std::string& display() const { return display_; }
    const std::string& busAddress() const { return bus_; }

private:
    pid_t xvfb_ = -1;
    pid_t dbus_ = -1;
    std::string display_;
    std::string bus_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Runs the default GLib main context until `done()` is true or `timeout` passes.
// Returns whether `done()` became true.
bool runMainLoopUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Checks `done()` every 50 ms, without running a main loop, until it is true or `timeout`
// passes: for conditions outside this process (another process's output, /proc).
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Runs the default main context for about `duration`.
void runMainLoopFor(std::chrono::milliseconds duration);

// Writes a file (creating parent folders) and optionally makes it executable.
void writeFile(const fs::path& path, const std::string& text, bool executable = false);
std::string readFile(const fs::path& path);

// Where Node.js is on this machine (the tests need one).
std::string nodePath();

// G_DEBUG as the test started. GLib has read it by then (fatal criticals stay on in the test
// process), and it is taken out of the environment: the web engine's own processes inherit the
// environment, and a critical inside the engine's code would end them and fail a load. A test
// that starts one of our programs gives it this back.
std::optional<std::string> ourGDebug();

// Processes whose parent is `pid` (from /proc).
std::vector<pid_t> childrenOf(pid_t pid);

}  // namespace nimbal::test

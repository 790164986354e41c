/*
 * Implements the shared fixtures: scoped environment and folders, child processes, a private
 * display and bus, and polling loops with deadlines. Processes start through spawn, which gives
 * each its own process group, and end through endProcess, which signals that group and reaps the
 * leader. GuiSession combines both with readLineFrom to learn where its servers listen, then
 * points the environment at them. Environment changes affect the whole process, so overlapping
 * scopes must be undone in reverse order.
 */
#include "Support/TestSupport.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nimbal::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copies the old value before changing it, since setenv may invalidate the pointer from
    // getenv. An unset variable leaves old_ empty, and the destructor then unsets it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "nimbal-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and templ holds
    // the real name afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    // Resolves symlinks, so the path matches what the kernel reports when the temporary folder is
    // itself a link.
    path_ = fs::canonical(templ);
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away write access to the folder, which would stop the removal. The
    // error_code overloads keep this destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

InheritableDescriptors::InheritableDescriptors() {
    file_ = ::open((dir_.path() / kFileName).c_str(), O_CREAT | O_WRONLY, 0600);
    if (file_ < 0 || ::pipe(pipe_) != 0) throw std::runtime_error("cannot open the descriptors");
    // Both ends of a pipe share one inode, so the read end's link also identifies the write end.
    pipeLink_ = fs::read_symlink("/proc/self/fd/" + std::to_string(pipe_[0]));
}

InheritableDescriptors::~InheritableDescriptors() {
    for (int fd : {file_, pipe_[0], pipe_[1]})
        if (fd >= 0) ::close(fd);
}

TempHome::TempHome() {
    fs::create_directories(config());
    fs::create_directories(data());
    fs::create_directories(cache());
    fs::path runtime = home() / ".run";
    fs::create_directories(runtime);
    // The XDG rules want the runtime folder open to its owner alone, so the mode is replaced with
    // exactly 0700.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    // env_ is declared after dir_ and so destroyed first: the variables are restored before the
    // folders they name disappear.
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home().string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", config().string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", data().string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", cache().string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime.string()));
}

namespace {

// Starts argv with stdin from /dev/null. A negative stdoutFd or stderrFd leaves that stream as
// inherited; otherwise dup2 puts a copy on 1 or 2, without close-on-exec.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd, int stderrFd, int keepFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    (void)keepFd;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which is what lets endProcess signal
    // -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

void endProcess(pid_t pid) {
    // Needed because kill gives these values special meanings: 0 is the caller's own group, and -1
    // is every process it may signal.
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    // Allows 100 polls of 20 ms, about 2 seconds, for a clean exit before SIGKILL and a blocking
    // wait.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Reads up to a newline, which is dropped. End of file or the deadline returns what has arrived so
// far, so callers take an empty result as failure to start. Non-blocking mode lets the deadline be
// checked while the pipe is silent.
std::string readLineFrom(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return out;
            out += c;
        } else if (n == 0) {
            return out;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return out;
}

}  // namespace

Child::Child(std::vector<std::string> argv, std::optional<fs::path> logFile) {
    int fd = -1;
    if (logFile) fd = ::open(logFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Passing one descriptor for both streams makes them share a file offset, so neither
    // overwrites the other's output.
    pid_ = spawn(argv, fd, fd, -1);
    if (fd >= 0) ::close(fd);
}

Child::~Child() {
    // Once reaped, the pid may belong to an unrelated process and must not be signalled.
    if (!reaped_) endProcess(pid_);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        // Polled before the deadline check, so even a zero timeout notices a child that has ended.
        // The status is in raw waitpid form: on Linux exit code 3 arrives as 768, to be read with
        // WEXITSTATUS.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Child::running() {
    if (reaped_) return false;
    int status = 0;
    // Finding the child ended also reaps it and discards the status, so a test that needs the
    // status calls wait instead.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

GuiSession::GuiSession() {
    int xpipe[2];
    // Plain pipe leaves close-on-exec off, so Xvfb inherits the write end under the same number
    // that its argument names.
    if (::pipe(xpipe) != 0) throw std::runtime_error("pipe");
    // -displayfd picks a free display and tells us its number.
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(xpipe[1]), "-screen", "0", "1920x1200x24",
                   "-nolisten", "tcp", "-noreset"},
                  -1, -1, xpipe[1]);
    ::close(xpipe[1]);
    // Our write end is closed by now, so if Xvfb dies early the read sees end of file instead of
    // waiting the full 20 seconds.
    std::string number = readLineFrom(xpipe[0], std::chrono::seconds(20));
    ::close(xpipe[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;

    int bpipe[2];
    if (::pipe(bpipe) != 0) throw std::runtime_error("pipe");
    // The address goes to descriptor 1, which spawn has pointed at the pipe. With --nofork the
    // daemon keeps the pid recorded here, so endProcess reaches it.
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                  bpipe[1], -1, -1);
    ::close(bpipe[1]);
    bus_ = readLineFrom(bpipe[0], std::chrono::seconds(10));
    ::close(bpipe[0]);
    if (bus_.empty()) throw std::runtime_error("dbus-daemon did not start");

    // The environment changes only after both servers have answered, so a failed start leaves it
    // as it was.
    env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", display_));
    env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_));
    env_.push_back(std::make_unique<ScopedEnv>("GDK_BACKEND", "x11"));
    env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("NO_AT_BRIDGE", "1"));
    env_.push_back(std::make_unique<ScopedEnv>("GTK_A11Y", "none"));
    env_.push_back(std::make_unique<ScopedEnv>("WEBKIT_DISABLE_COMPOSITING_MODE", "1"));
    env_.push_back(std::make_unique<ScopedEnv>("WEBKIT_DISABLE_DMABUF_RENDERER", "1"));
    env_.push_back(std::make_unique<ScopedEnv>("LIBGL_ALWAYS_SOFTWARE", "1"));
}

GuiSession::~GuiSession() {
    // Restores the environment before the servers end; left to member destruction, it would happen
    // only after this body.
    env_.clear();
    endProcess(dbus_);
    endProcess(xvfb_);
}

bool runMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A non-blocking iteration returns FALSE when nothing was dispatched, and only then does
        // the loop sleep. Callbacks run inside the iteration, so a slow one can overrun the
        // timeout.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void runMainLoopFor(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    // The predicate normally ends the loop: for 100 ms it turns true at 100, well before the 200
    // ms timeout.
    runMainLoopUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration * 2);
}

void writeFile(const fs::path& path, const std::string& text, bool executable) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // mode changes or anyone runs the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Sets exactly 0744: the owner may run it, others may only read.
    if (executable)
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read,
                        fs::perm_options::replace);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened yields an empty string, the same as an empty file.
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// Runs during static initialization, and copies the value before unsetenv can invalidate it.
const std::optional<std::string> gDebugAtStart = []() -> std::optional<std::string> {
    const char* value = std::getenv("G_DEBUG");
    if (!value) return std::nullopt;
    std::string kept = value;
    ::unsetenv("G_DEBUG");
    return kept;
}();

}  // namespace

std::optional<std::string> ourGDebug() {
    return gDebugAtStart;
}

std::string nodePath() {
    if (const char* p = std::getenv("NIMBAL_TEST_NODE")) return p;
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"})
        if (::access(candidate, X_OK) == 0) return candidate;
    // Leaves the search to PATH when neither fixed location has an executable.
    return "node";
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name sits in parentheses and may itself contain spaces or ")", so the last
        // one is the boundary. From "42 (a) b) S 7" the rest is "S 7": state S, parent 7.
        auto close = line.rfind(')');
        // A process that exits between the listing and the read gives an empty line and is skipped
        // here.
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        // Zombies are left out: they have ended and only wait to be reaped.
        if (ppid == pid && state != 'Z') out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace nimbal::test

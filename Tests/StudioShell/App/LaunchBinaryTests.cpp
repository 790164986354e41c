// The `nimbal` executable itself, end to end, on a fixture application root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <list>
#include <regex>
#include <thread>

#include "Support/TestSupport.h"

using namespace nimbal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class LaunchBinary : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(fs::path(NIMBAL_FIXTURES_DIR) / "launch", root_.path(),
                 fs::copy_options::recursive);
        env_.emplace_back("NIMBAL_ROOT", root_.path().string());
        env_.emplace_back("NIMBAL_NODE", test::nodePath());
        env_.emplace_back("NIMBAL_TIMING", "1");
        env_.emplace_back("FIXTURE_LOG", hostLog_.string());
        // The executable is not built with the leak checker's suppressions in mind.
        env_.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    }

    std::unique_ptr<test::Child> launch(const fs::path& out) {
        return std::make_unique<test::Child>(
            std::vector<std::string>{std::string(NIMBAL_BUNDLE_DIR) + "/nimbal"}, out);
    }

    // Host processes started from the fixture root.
    int hostCount() const {
        int n = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            auto cmd = test::readFile(entry.path() / "cmdline");
            if (cmd.find(root_.path().string() + "/host.js") != std::string::npos) ++n;
        }
        return n;
    }

    test::GuiSession gui_;
    test::TempHome home_;
    test::TempDir root_;
    fs::path hostLog_ = home_.home() / "host.log";
    fs::path out_ = home_.home() / "shell.out";
    std::list<test::ScopedEnv> env_;
};

// Whether the process `pid` ignores `sig`, by its SigIgn mask.
bool ignores(pid_t pid, int sig) {
    std::smatch m;
    const std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
    if (!std::regex_search(status, m, std::regex("SigIgn:\\s*([0-9a-f]+)"))) return false;
    return (std::stoull(m[1], nullptr, 16) >> (sig - 1)) & 1;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST_F(LaunchBinary, WritesTheTimingMarksInOrderAndStopsTheHostOnSigterm) {
    auto shell = launch(out_);
    ASSERT_TRUE(waitFor(
        [&] { return test::readFile(out_).find("navigation-finished") != std::string::npos; }, 60s))
        << test::readFile(out_);
    const std::string out = test::readFile(out_);
    std::vector<std::string> marks;
    std::regex mark("\\[timing\\] ([a-z-]+) \\+[0-9]+ ms");
    for (std::sregex_iterator it(out.begin(), out.end(), mark), end; it != end; ++it)
        marks.push_back((*it)[1]);
    EXPECT_EQ(marks, (std::vector<std::string>{"process-start", "launched", "window-shown",
                                               "backend-ready", "navigation-finished"}))
        << out;
    EXPECT_NE(out.find("[timing] process-start +0 ms"), std::string::npos);
    EXPECT_TRUE(
        std::regex_search(test::readFile(hostLog_), std::regex("page /\\?session=[0-9a-f]+")));
    // A peer gone from a pipe or socket must not end the shell.
    EXPECT_TRUE(ignores(shell->pid(), SIGPIPE));

    kill(shell->pid(), SIGTERM);
    auto status = shell->wait(15s);
    ASSERT_TRUE(status) << "the shell did not quit";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_NE(test::readFile(hostLog_).find("stdin-closed"), std::string::npos)
        << "the host must be asked to quit before the shell ends";
    EXPECT_EQ(hostCount(), 0);
}

TEST_F(LaunchBinary, ASecondLaunchActivatesTheFirstAndStartsNoHost) {
    auto first = launch(out_);
    ASSERT_TRUE(waitFor(
        [&] { return test::readFile(out_).find("navigation-finished") != std::string::npos; }, 60s))
        << test::readFile(out_);
    ASSERT_EQ(hostCount(), 1);

    auto second = launch(home_.home() / "second.out");
    auto status = second->wait(20s);
    ASSERT_TRUE(status) << "the second launch must hand over and exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(test::readFile(home_.home() / "second.out").find("[timing] launched"),
              std::string::npos)
        << "the second process must not run a launch of its own";
    EXPECT_EQ(hostCount(), 1);
    EXPECT_TRUE(first->running());

    kill(first->pid(), SIGTERM);
    EXPECT_TRUE(first->wait(15s));
    EXPECT_EQ(hostCount(), 0);
}

}  // namespace

// The release path end to end, with the real application: releases are packed and published
// by scripts/make-release-archive and nimbal-publish (a key made here, a loopback feed); the
// first is unpacked and run; it finds the next release published while it runs, downloads
// and verifies it without asking (automatic downloads on), installs it as it quits, and the
// next start runs the new version, which removes the old bundle once its page has loaded.
// Then a release whose start fails: installed, it does not reach its page, and the start
// after that restores the version before it and says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <list>
#include <regex>

#include "StudioShell/Harness/UpdateSite.h"
#include "StudioShell/Updates/UpdateTrial.h"
#include "Updater/BundleSwap.h"

using namespace nimbal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class UpdateInstallBinary : public ::testing::Test {
protected:
    void SetUp() override {
        env_.emplace_back("NIMBAL_ROOT", std::nullopt);
        env_.emplace_back("NIMBAL_NODE", test::nodePath());
        env_.emplace_back("NIMBAL_LOG_STDERR", "1");
        env_.emplace_back("NIMBAL_TIMING", "1");
        env_.emplace_back("FIXTURE_LOG", (home_.home() / "host.log").string());
        env_.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
        env_.emplace_back("XZ_OPT", "-0 -T0");
        env_.emplace_back("SOURCE_DATE_EPOCH", "1700000000");

        // A build tree of the test's own: the real executable and publishing tool, with the
        // launch fixture as its host (the bundled node would only make archives large).
        const fs::path bundle = build_.path() / "bundle";
        const std::string command =
            "cp -RL '" + std::string(NIMBAL_BUNDLE_DIR) + "' '" + bundle.string() + "'";
        ASSERT_EQ(::system(command.c_str()), 0) << command;
        fs::remove_all(bundle / "Resources/bin");
        fs::remove_all(bundle / "Resources/app");
        fs::create_directories(bundle / "Resources/app");
        fs::copy_file(fs::path(NIMBAL_FIXTURES_DIR) / "launch/host.js",
                      bundle / "Resources/app/host.js");
        fs::create_symlink(fs::path(NIMBAL_BINARY_DIR) / "nimbal-publish",
                           build_.path() / "nimbal-publish");

        const fs::path publish = fs::path(NIMBAL_BINARY_DIR) / "nimbal-publish";
        ASSERT_EQ(::system(("'" + publish.string() + "' keygen '" + key_.string() + "' >'" +
                            (work_.path() / "public.key").string() + "'")
                               .c_str()),
                  0);
        env_.emplace_back("NIMBAL_SIGNING_KEY", key_.string());
        env_.emplace_back("NIMBAL_FEED_URL", site_.address("feed.xml"));
        test::writeFile(home_.config() / "app.nimbal.Studio/defaults.json",
                        R"({"UpdaterDownloadsAutomatically": true})");
    }

    // Packs the test's build tree as release `version` and publishes it on the site: the
    // archive, and its item first in the signed feed.
    fs::path publishRelease(const std::string& version) {
        test::setInfo(build_.path() / "bundle",
                      {{"CFBundleVersion", version}, {"CFBundleShortVersionString", version}});
        const fs::path log = work_.path() / ("publish-" + version + ".log");
        test::Child pack({std::string(NIMBAL_SOURCE_DIR) + "/scripts/make-release-archive",
                          build_.path().string(), site_.root().string()},
                         log);
        const auto status = pack.wait(120s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << test::readFile(log);
        for (const auto& e : fs::directory_iterator(site_.root()))
            if (e.path().filename().string().starts_with("nimbal-" + version + "-") &&
                e.path().string().ends_with(".tar.xz"))
                return e.path();
        ADD_FAILURE() << "no archive of " << version << ": " << test::readFile(log);
        return {};
    }

    // Starts the bundle's executable with its output in `name`.out.
    std::unique_ptr<test::Child> start(const std::string& name) {
        return std::make_unique<test::Child>(
            std::vector<std::string>{(bundle_ / "nimbal").string()}, out(name));
    }
    fs::path out(const std::string& name) const { return home_.home() / (name + ".out"); }
    bool logged(const std::string& name, const std::string& pattern,
                std::chrono::milliseconds timeout = 60s) {
        const bool ok = test::waitUntil(
            [&] { return std::regex_search(test::readFile(out(name)), std::regex(pattern)); },
            timeout);
        EXPECT_TRUE(ok) << "no \"" << pattern << "\" in " << test::readFile(out(name));
        return ok;
    }
    void quit(test::Child& shell) {
        kill(shell.pid(), SIGTERM);
        auto status = shell.wait(30s);
        ASSERT_TRUE(status) << "the shell did not quit";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    std::string installedVersion() const {
        return nlohmann::json::parse(test::readFile(bundle_ / "Info.json"))
            .value("CFBundleVersion", "");
    }

    test::GuiSession gui_;
    test::TempHome home_;
    test::TempDir build_, place_, work_;
    test::UpdateSite site_;
    fs::path key_ = work_.path() / "release.key";
    fs::path bundle_;
    std::list<test::ScopedEnv> env_;
};

TEST_F(UpdateInstallBinary, AReleaseUpdatesItselfAndAFailedUpdateIsUndone) {
    const fs::path first = publishRelease("1.0");
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(
        ::system(("tar -C '" + place_.path().string() + "' -xJf '" + first.string() + "'").c_str()),
        0);
    bundle_ =
        place_.path() / first.filename().string().substr(0, first.filename().string().size() - 7);
    ASSERT_TRUE(fs::is_regular_file(bundle_ / "nimbal"));

    {
        auto shell = start("first");
        ASSERT_TRUE(logged("first", "running .* 1\\.0 \\(1\\.0\\)"));
        // Published while it runs: its scheduled check finds it.
        ASSERT_FALSE(publishRelease("2.0").empty());
        ASSERT_TRUE(logged("first", "update 2\\.0 is ready and installs on quit", 120s));
        EXPECT_EQ(installedVersion(), "1.0") << "staged only until it quits";
        quit(*shell);
    }
    EXPECT_NE(test::readFile(out("first")).find("update 2.0 installed"), std::string::npos);
    EXPECT_TRUE(fs::exists(Updater::previousFolderFor(bundle_)));
    EXPECT_EQ(installedVersion(), "2.0");

    // 2.0 starts and loads its page; meanwhile 3.0 is published, whose host fails at once.
    test::writeFile(build_.path() / "bundle/Resources/app/host.js",
                    "process.stderr.write('this release is broken\\n');\nprocess.exit(3);\n");
    {
        auto shell = start("second");
        ASSERT_TRUE(logged("second", "running .* 2\\.0 \\(2\\.0\\)"));
        ASSERT_FALSE(publishRelease("3.0").empty());
        ASSERT_TRUE(logged("second", "navigation-finished"));
        EXPECT_TRUE(
            test::waitUntil([&] { return !fs::exists(Updater::previousFolderFor(bundle_)); }, 30s))
            << "the started bundle removes the one it replaced once its page loaded";
        EXPECT_FALSE(fs::exists(UpdateTrial::markerFor(bundle_)));
        ASSERT_TRUE(logged("second", "update 3\\.0 is ready and installs on quit", 120s));
        quit(*shell);
    }
    EXPECT_EQ(installedVersion(), "3.0");
    const auto kept = test::treeSnapshot(Updater::previousFolderFor(bundle_));

    // 3.0 never reaches its page.
    {
        auto shell = start("third");
        ASSERT_TRUE(logged("third", "running .* 3\\.0 \\(3\\.0\\)"));
        ASSERT_TRUE(logged("third", "this release is broken"));
        EXPECT_EQ(test::readFile(out("third")).find("navigation-finished"), std::string::npos);
        quit(*shell);
    }
    // So the next start restores 2.0, byte for byte, runs it, and says why.
    auto shell = start("fourth");
    ASSERT_TRUE(logged("fourth",
                       "Nimbal 3\\.0 did not start properly, so version 2\\.0 was "
                       "restored\\."));
    ASSERT_TRUE(logged("fourth", "running .* 2\\.0 \\(2\\.0\\)"));
    ASSERT_TRUE(logged("fourth", "navigation-finished"));
    EXPECT_EQ(installedVersion(), "2.0");
    EXPECT_EQ(test::treeSnapshot(bundle_), kept);
    EXPECT_TRUE(
        test::waitUntil([&] { return !fs::exists(Updater::previousFolderFor(bundle_)); }, 30s))
        << "the failed bundle is removed";
    quit(*shell);
    EXPECT_EQ(
        nlohmann::json::parse(test::readFile(home_.config() / "app.nimbal.Studio/defaults.json"))
            .value("UpdaterFailedVersion", ""),
        "3.0");
}

}  // namespace

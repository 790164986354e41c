// The real application, copied into a folder of its own, updates itself from a loopback
// update site: the scheduled check finds the newer release, downloads and verifies it
// without asking (automatic downloads on), installs it as it quits, and the next start runs
// the new version and removes the old bundle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <list>
#include <regex>

#include "StudioShell/Harness/UpdateSite.h"
#include "Updater/BundleSwap.h"

using namespace nimbal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void copyBundle(const fs::path& to) {
    const std::string command =
        "cp -RL '" + std::string(NIMBAL_BUNDLE_DIR) + "' '" + to.string() + "'";
    ASSERT_EQ(::system(command.c_str()), 0) << command;
    fs::remove(to / "Resources/app/.stamp");
    // The test names its Node.js; the bundled copy would only make the archive large.
    fs::remove_all(to / "Resources/bin");
}

TEST(UpdateInstallBinary, TheNewVersionIsInstalledOnQuitAndRunsAtTheNextStart) {
    test::GuiSession gui;
    test::TempHome home;
    test::TempDir root, place, work;
    test::UpdateSite site;
    fs::copy(fs::path(NIMBAL_FIXTURES_DIR) / "launch", root.path(), fs::copy_options::recursive);
    std::list<test::ScopedEnv> env;
    env.emplace_back("NIMBAL_ROOT", root.path().string());
    env.emplace_back("NIMBAL_NODE", test::nodePath());
    env.emplace_back("NIMBAL_LOG_STDERR", "1");
    env.emplace_back("FIXTURE_LOG", (home.home() / "host.log").string());
    env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");

    const fs::path bundle = place.path() / "Nimbal";
    copyBundle(bundle);
    const nlohmann::json updater = {{"SUFeedURL", site.address("feed.xml")},
                                    {"SUPublicEDKey", site.key().publicKey}};
    test::setInfo(bundle, updater);
    test::setInfo(bundle, {{"CFBundleVersion", "1.0"}, {"CFBundleShortVersionString", "1.0"}});
    copyBundle(work.path() / "Nimbal");
    test::setInfo(work.path() / "Nimbal", updater);
    test::setInfo(work.path() / "Nimbal",
                  {{"CFBundleVersion", "2.0"}, {"CFBundleShortVersionString", "2.0"}});
    test::UpdateSite::pack(work.path() / "Nimbal", "nimbal-2.0", site.root() / "nimbal-2.0.tar.xz");
    site.writeFeed({site.item({"nimbal-2.0.tar.xz", "2.0", "2.0"})});
    test::writeFile(home.config() / "app.nimbal.Studio/defaults.json",
                    R"({"UpdaterDownloadsAutomatically": true})");

    const fs::path firstOut = home.home() / "first.out";
    {
        test::Child shell({(bundle / "nimbal").string()}, firstOut);
        ASSERT_TRUE(test::waitUntil(
            [&] {
                return test::readFile(firstOut).find("update 2.0 is ready and installs on quit") !=
                       std::string::npos;
            },
            120s))
            << test::readFile(firstOut);
        EXPECT_TRUE(std::regex_search(test::readFile(firstOut),
                                      std::regex("running .* 1\\.0 \\(1\\.0\\)")));
        // Staged only: the installed bundle is still the old one.
        EXPECT_NE(test::readFile(bundle / "Info.json").find("\"1.0\""), std::string::npos);
        kill(shell.pid(), SIGTERM);
        auto status = shell.wait(30s);
        ASSERT_TRUE(status) << "the shell did not quit";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    EXPECT_NE(test::readFile(firstOut).find("update 2.0 installed"), std::string::npos)
        << test::readFile(firstOut);
    EXPECT_TRUE(fs::exists(Updater::previousFolderFor(bundle)));

    const fs::path secondOut = home.home() / "second.out";
    test::Child shell({(bundle / "nimbal").string()}, secondOut);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return std::regex_search(test::readFile(secondOut),
                                     std::regex("running .* 2\\.0 \\(2\\.0\\)"));
        },
        60s))
        << test::readFile(secondOut);
    EXPECT_TRUE(
        test::waitUntil([&] { return !fs::exists(Updater::previousFolderFor(bundle)); }, 30s))
        << "the started bundle removes the one it replaced";
    kill(shell.pid(), SIGTERM);
    EXPECT_TRUE(shell.wait(30s));
}

}  // namespace

/*
 * Checks how the backend's surroundings are found: the folder holding host.js, the bundled tools,
 * the node binary and the environment handed to the host. FixtureBundle lays out a bundle on disk,
 * and most tests run a table of cases against it, passing the environment and the bundle in as
 * arguments. The short forms take both from the process instead, so their tests change
 * process-wide state and put it back afterwards. The node search is driven through small shell
 * scripts that play the user's login shell, with answers ranging from a clean path to none at all.
 */
#include <gtest/gtest.h>

#include "StudioShell/Backend/BackendEnvironment.h"
#include "StudioShell/Bundle/AppRoot.h"
#include "Support/TestSupport.h"

namespace nimbal {
namespace {

namespace fs = std::filesystem;
using BackendEnvironment::Environment;
using test::TempDir;
using test::writeFile;

const char* kFakeNode = "#!/bin/sh\necho fake node\n";

// A bundle folder under a TempDir; pieces are added as each test needs them.
struct FixtureBundle {
    // Owns the folder that all paths here lie under, so the fixture must outlive each Bundle made
    // from it. The bundle folder itself does not exist until one of the builders below creates it.
    TempDir dir;
    fs::path root() const { return dir.path() / "bundle"; }
    fs::path resources() const { return root() / "Resources"; }
    // Like the other builders, it returns the fixture itself, so calls can be chained:
    // `full.info(...).tool("llama-server")`.
    FixtureBundle& info(const std::string& json) {
        writeFile(root() / "Info.json", json);
        return *this;
    }
    FixtureBundle& hostJs() {
        writeFile(resources() / "app/host.js", "// host\n");
        return *this;
    }
    // With `executable` false the file exists but may not be run, which the lookups must treat as
    // if it were absent.
    FixtureBundle& tool(const std::string& name, bool executable = true) {
        writeFile(resources() / "bin" / name, kFakeNode, executable);
        return *this;
    }
    // Creates the bundle folder alone, without Resources or Info.json, for the cases where a
    // lookup finds nothing in the bundle.
    FixtureBundle& empty() {
        fs::create_directories(root());
        return *this;
    }
    Bundle bundle() const { return Bundle(root()); }
};

TEST(AppRoot, PrefersNimbalRootHoldingHostJsElseTheBundlesApp) {
    TempDir other;
    // An empty file will do: the lookup asks whether host.js exists, not what it holds.
    writeFile(other.path() / "withHost/host.js", "");
    fs::create_directories(other.path() / "withoutHost");
    // Here host.js is itself a directory, and the table below expects it to be accepted.
    fs::create_directories(other.path() / "folderNamedHost/host.js");

    FixtureBundle full;
    full.hostJs();
    FixtureBundle noResources;
    noResources.empty();
    FixtureBundle appWithoutHost;
    // The app folder is there but host.js is not, so a lookup that only checked for the folder
    // would give a wrong result.
    fs::create_directories(appWithoutHost.resources() / "app");
    const fs::path bundleApp = full.resources() / "app";

    // The cases hold references to the fixtures, so the fixtures are declared first and live until
    // the loop is done.
    const struct {
        const char* what;
        const FixtureBundle& fixture;
        std::optional<std::string> nimbalRoot;
        std::optional<fs::path> expected;
    } cases[] = {
        {"NIMBAL_ROOT with host.js", full, (other.path() / "withHost").string(),
         other.path() / "withHost"},
        {"NIMBAL_ROOT without host.js falls back to the bundle", full,
         (other.path() / "withoutHost").string(), bundleApp},
        {"NIMBAL_ROOT missing folder falls back", full, "/nonexistent/nimbal", bundleApp},
        {"a folder named host.js passes the existence test", noResources,
         (other.path() / "folderNamedHost").string(), other.path() / "folderNamedHost"},
        {"no NIMBAL_ROOT: the bundle's app", full, std::nullopt, bundleApp},
        {"bundle without Resources", noResources, std::nullopt, std::nullopt},
        {"bundle app without host.js", appWithoutHost, std::nullopt, std::nullopt},
        {"neither has host.js", appWithoutHost, (other.path() / "withoutHost").string(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        // A new environment for each case, so that a NIMBAL_ROOT from the case before cannot leak
        // into one that expects it unset.
        Environment env{{"HOME", "/home/x"}};
        if (c.nimbalRoot) env["NIMBAL_ROOT"] = *c.nimbalRoot;
        EXPECT_EQ(appRoot(env, c.fixture.bundle()), c.expected) << c.what;
    }
}

TEST(AppRoot, ShortFormReadsTheProcessEnvironmentAndMainBundle) {
    FixtureBundle fixture;
    fixture.hostJs();
    // This override holds for the whole process. The checks below are EXPECTs, which do not leave
    // the test when they fail, so the reset at the end is still reached.
    Bundle::overrideMain(fixture.root());
    TempDir other;
    writeFile(other.path() / "host.js", "");
    {
        // Unsets the variable for this block only, so a NIMBAL_ROOT in the developer's own shell
        // cannot decide the result.
        test::ScopedEnv root("NIMBAL_ROOT", std::nullopt);
        EXPECT_EQ(appRoot(), fixture.resources() / "app");
    }
    {
        test::ScopedEnv root("NIMBAL_ROOT", other.path().string());
        EXPECT_EQ(appRoot(), other.path());
    }
    Bundle::overrideMain(std::nullopt);
}

TEST(BackendEnvironmentBundled, OnlyExecutableFilesInResourcesBin) {
    FixtureBundle fixture;
    fixture.tool("node").tool("llama-server", /*executable=*/false);
    fs::create_directories(fixture.resources() / "bin/folder");
    // A folder with the execute bit set would pass a test of permissions alone. bundled() must
    // also see that it is not a file.
    fs::permissions(fixture.resources() / "bin/folder", fs::perms::owner_all);
    FixtureBundle noResources;
    noResources.empty();

    EXPECT_EQ(BackendEnvironment::bundled("node", fixture.bundle()),
              fixture.resources() / "bin/node");
    EXPECT_EQ(BackendEnvironment::bundled("llama-server", fixture.bundle()), std::nullopt);
    EXPECT_EQ(BackendEnvironment::bundled("folder", fixture.bundle()), std::nullopt);
    EXPECT_EQ(BackendEnvironment::bundled("missing", fixture.bundle()), std::nullopt);
    EXPECT_EQ(BackendEnvironment::bundled("node", noResources.bundle()), std::nullopt);
}

// A login shell stand-in: answers `-lic "command -v node"` with `output`, anything else
// with nothing, so a wrong invocation cannot pass.
fs::path fakeShell(const TempDir& dir, const std::string& output) {
    fs::path shell = dir.path() / "fake-shell";
    // The answer goes into a file that the script prints with cat, so newlines, tabs and blanks
    // reach the probe exactly as the test wrote them, with no shell quoting in between.
    writeFile(dir.path() / "output", output);
    writeFile(shell,
              "#!/bin/sh\n"
              "[ \"$#\" = 2 ] && [ \"$1\" = -lic ] && [ \"$2\" = 'command -v node' ] || exit 1\n"
              "cat '" +
                  (dir.path() / "output").string() + "'\n",
              /*executable=*/true);
    return shell;
}

TEST(BackendEnvironmentFindNode, SearchOrder) {
    TempDir tools;
    const fs::path nimbalNode = tools.path() / "nimbal-node";
    const fs::path fixedA = tools.path() / "fixed-a";
    const fs::path fixedB = tools.path() / "fixed-b";
    const fs::path probed = tools.path() / "probed-node";
    const fs::path notExecutable = tools.path() / "plain";
    // All four candidates are runnable, so when one of them wins it is by its place in the order
    // and not because the others were unusable.
    for (const auto& p : {nimbalNode, fixedA, fixedB, probed}) writeFile(p, kFakeNode, true);
    writeFile(notExecutable, kFakeNode, false);
    TempDir shellDir;
    // The shell can answer in every case of this test. Where an earlier place is expected to win,
    // it therefore wins over a working later one.
    const fs::path shell = fakeShell(shellDir, "Welcome back!\n" + probed.string() + "\n");

    FixtureBundle withNode;
    withNode.tool("node");
    FixtureBundle withoutNode;
    withoutNode.empty();

    const struct {
        const char* what;
        const FixtureBundle& fixture;
        std::optional<std::string> nimbalNodeVar;
        std::vector<fs::path> fixedPaths;
        std::optional<fs::path> expected;
    } cases[] = {
        {"bundled node beats NIMBAL_NODE",
         withNode,
         nimbalNode.string(),
         {fixedA},
         withNode.resources() / "bin/node"},
        {"NIMBAL_NODE beats the fixed paths",
         withoutNode,
         nimbalNode.string(),
         {fixedA},
         nimbalNode},
        {"NIMBAL_NODE not executable falls through",
         withoutNode,
         notExecutable.string(),
         {fixedA},
         fixedA},
        {"NIMBAL_NODE missing falls through", withoutNode, "/nonexistent/node", {fixedA}, fixedA},
        {"NIMBAL_NODE is not searched in PATH", withoutNode, "sh", {fixedA}, fixedA},
        {"first executable fixed path wins",
         withoutNode,
         std::nullopt,
         {notExecutable, "/nonexistent/node", fixedB, fixedA},
         fixedB},
        {"then the login shell", withoutNode, std::nullopt, {notExecutable}, probed},
    };
    for (const auto& c : cases) {
        // /bin is in PATH and normally holds sh, so the case with NIMBAL_NODE set to "sh" would
        // find a program if the value were looked up there. The expected result is fixedA.
        Environment env{{"PATH", "/usr/bin:/bin"}};
        if (c.nimbalNodeVar) env["NIMBAL_NODE"] = *c.nimbalNodeVar;
        BackendEnvironment::NodeSearch search;
        // Replaces the default fixed paths, so a node installed on the test machine cannot win.
        search.fixedPaths = c.fixedPaths;
        search.loginShell = shell.string();
        EXPECT_EQ(BackendEnvironment::findNode(env, c.fixture.bundle(), search), c.expected)
            << c.what;
    }
}

// After the bundle and NIMBAL_NODE: a local build's folder, then the package manager's.
TEST(BackendEnvironmentFindNode, TheDefaultSearchLooksWhereThisPlatformPutsNode) {
    // The comparison covers order as well as content: /usr/local/bin has to come before /usr/bin.
    EXPECT_EQ(BackendEnvironment::NodeSearch().fixedPaths,
              (std::vector<fs::path>{"/usr/local/bin/node", "/usr/bin/node"}));
}

// Only the last line that is not blank counts, with blanks and tabs trimmed off. It must then be
// an absolute path to an executable file: "bin/node" and "node" are refused, although the shell
// gave them as its answer.
TEST(BackendEnvironmentFindNode, LoginShellProbeTakesTheTrimmedLastLine) {
    TempDir tools;
    const fs::path node = tools.path() / "node";
    const fs::path plain = tools.path() / "plain";
    writeFile(node, kFakeNode, true);
    writeFile(plain, kFakeNode, false);

    const struct {
        const char* what;
        std::string output;
        std::optional<fs::path> expected;
    } cases[] = {
        {"greeting then path", "Hello from .zshrc\nLast login: today\n" + node.string() + "\n",
         node},
        {"blanks, tabs and empty lines around", "\n" + node.string() + " \t\n\n\n", node},
        {"path not on the last line", node.string() + "\nbye\n", std::nullopt},
        {"relative path", "bin/node\n", std::nullopt},
        {"a shell function name", "node\n", std::nullopt},
        {"not executable", plain.string() + "\n", std::nullopt},
        {"missing file", "/nonexistent/node\n", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // fakeShell() writes the same two file names each time, so each case gets a folder of its
        // own.
        TempDir shellDir;
        EXPECT_EQ(BackendEnvironment::probeLoginShell(fakeShell(shellDir, c.output).string(), 5),
                  c.expected)
            << c.what;
    }
    // A shell that cannot be started gives the same empty result as one that has no answer.
    EXPECT_EQ(BackendEnvironment::probeLoginShell("/nonexistent/shell", 5), std::nullopt);
}

TEST(BackendEnvironmentFindNode, HangingLoginShellYieldsNothingAfterItsTimeout) {
    TempDir dir;
    const fs::path shell = dir.path() / "hanging-shell";
    // The script prints a valid executable path before it hangs, so the probe must drop output
    // from a shell that did not finish. With exec, sleep takes over the shell's process, and
    // ending that one process ends the script. The limit is 0.3 s against a sleep of 30 s.
    writeFile(shell, "#!/bin/sh\necho /bin/sh\nexec sleep 30\n", true);
    EXPECT_EQ(BackendEnvironment::probeLoginShell(shell.string(), 0.3), std::nullopt);
}

// A tool folder is put in front only if PATH does not already hold that exact text, and entries
// already there keep their place. For "/usr/local/bin::/usr/bin" only ~/.local/bin is new, so it
// goes first, and the empty entry between the colons is dropped. An unset PATH gets a default list
// of system folders, while a PATH set to "" gets the two tool folders and nothing else.
TEST(BackendEnvironmentHost, PathGetsTheToolFoldersInFrontOnce) {
    FixtureBundle fixture;
    fixture.empty();
    const std::string home = "/home/tester";
    const struct {
        const char* what;
        std::optional<std::string> path;
        std::string expected;
    } cases[] = {
        {"existing entry not added twice, empty entry dropped", "/usr/local/bin::/usr/bin",
         "/home/tester/.local/bin:/usr/local/bin:/usr/bin"},
        {"no PATH", std::nullopt,
         "/usr/local/bin:/home/tester/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"both present: unchanged order", "/home/tester/.local/bin:/usr/bin:/usr/local/bin",
         "/home/tester/.local/bin:/usr/bin:/usr/local/bin"},
        {"exact text comparison only", "/usr/local/bin/:/home/tester//.local/bin",
         "/usr/local/bin:/home/tester/.local/bin:/usr/local/bin/:/home/tester//.local/bin"},
        {"leading and trailing colons", ":/bin:", "/usr/local/bin:/home/tester/.local/bin:/bin"},
        {"empty PATH", "", "/usr/local/bin:/home/tester/.local/bin"},
        // Only this platform's folders are added; what the user's PATH holds stays.
        {"another platform's folders neither added nor dropped", "/opt/homebrew/bin:/usr/bin",
         "/usr/local/bin:/home/tester/.local/bin:/opt/homebrew/bin:/usr/bin"},
    };
    for (const auto& c : cases) {
        Environment env;
        if (c.path) env["PATH"] = *c.path;
        // If PATH were missing from the result, the index operator would give an empty string,
        // which no case expects, so the check would still fail.
        EXPECT_EQ(BackendEnvironment::hostEnvironment(env, fixture.bundle(), home)["PATH"],
                  c.expected)
            << c.what;
    }
}

TEST(BackendEnvironmentHost, FillsUnsetVariablesAndKeepsSetOnes) {
    FixtureBundle full;
    // CFBundleVersion is the value that should arrive as NIMBAL_BUILD, and the path of the bundled
    // llama-server as LLAMA_SERVER.
    full.info(R"({"CFBundleIdentifier": "app.test", "CFBundleVersion": "2026.1.2"})")
        .tool("llama-server");
    FixtureBundle bare;
    // The version is a number here, not a string. It must leave NIMBAL_BUILD unset rather than be
    // turned into "7".
    bare.info(R"({"CFBundleVersion": 7})");
    FixtureBundle noInfo;
    noInfo.empty();
    const std::string llama = (full.resources() / "bin/llama-server").string();

    using Opt = std::optional<std::string>;
    const struct {
        const char* what;
        const FixtureBundle& fixture;
        Environment given;
        Opt llamaServer, build;
    } cases[] = {
        {"filled from the bundle", full, {}, llama, "2026.1.2"},
        {"set values reach the host unchanged",
         full,
         {{"LLAMA_SERVER", "/opt/llama"}, {"NIMBAL_BUILD", "dev"}},
         "/opt/llama",
         "dev"},
        {"set to empty stays empty", full, {{"LLAMA_SERVER", ""}, {"NIMBAL_BUILD", ""}}, "", ""},
        {"no tool, version not a string", bare, {}, std::nullopt, std::nullopt},
        {"no Info.json", noInfo, {}, std::nullopt, std::nullopt},
    };
    // Keeps unset apart from set to empty, which the cases rely on: a variable the user set to ""
    // must stay "" and not be filled from the bundle.
    const auto get = [](const Environment& env, const char* key) -> Opt {
        auto it = env.find(key);
        return it == env.end() ? Opt() : Opt(it->second);
    };
    for (const auto& c : cases) {
        Environment given = c.given;
        given["KEEP_ME"] = "as is";
        // Starts as "0" and must come out as "1": this variable is overwritten even when set,
        // unlike LLAMA_SERVER and NIMBAL_BUILD.
        given["NIMBAL_GENERATING_LINES"] = "0";
        const Environment env =
            BackendEnvironment::hostEnvironment(given, c.fixture.bundle(), "/h");
        EXPECT_EQ(get(env, "LLAMA_SERVER"), c.llamaServer) << c.what;
        EXPECT_EQ(get(env, "NIMBAL_BUILD"), c.build) << c.what;
        EXPECT_EQ(get(env, "NIMBAL_GENERATING_LINES"), "1") << c.what;
        EXPECT_EQ(get(env, "KEEP_ME"), "as is") << c.what;
    }
}

TEST(BackendEnvironmentHost, ShortFormStartsFromTheProcessEnvironment) {
    // The variables have to be in place before hostEnvironment() is called, since the short form
    // reads them from the process. HOME supplies the folder for the .local/bin entry expected
    // below.
    test::ScopedEnv path("PATH", "/usr/bin:/bin");
    test::ScopedEnv home("HOME", "/home/short");
    test::ScopedEnv marker("NIMBAL_TEST_MARKER", "here");
    const Environment env = BackendEnvironment::hostEnvironment();
    // at() throws when the key is missing, so an absent variable fails the test instead of
    // comparing as empty.
    EXPECT_EQ(env.at("PATH"), "/usr/local/bin:/home/short/.local/bin:/usr/bin:/bin");
    EXPECT_EQ(env.at("NIMBAL_TEST_MARKER"), "here");
    EXPECT_EQ(env.at("NIMBAL_GENERATING_LINES"), "1");
}

}  // namespace
}  // namespace nimbal

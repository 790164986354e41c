// The application installed the three ways a user gets it: `cmake --install` into a prefix,
// the Debian package unpacked into a root, and the release archive unpacked anywhere. Each
// copy must validate as a desktop application and open the studio page from where it lies.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <list>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "GLibBase/GObjectPtr.h"
#include "ShellPolicy/MarkGeometry.h"
#include "Support/TestSupport.h"
#include "Updater/Appcast.h"
#include "Updater/Signature.h"

using namespace nimbal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kAppId = "app.nimbal.Studio";

struct Run {
    int status = -1;
    std::string output;
    bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs a command to its end, with its output captured for the failure message.
Run run(const std::vector<std::string>& argv, const fs::path& log,
        std::chrono::milliseconds timeout = 240s) {
    test::Child child(argv, log);
    Run out;
    if (auto status = child.wait(timeout)) out.status = *status;
    out.output = test::readFile(log);
    return out;
}

// Host processes run from below `root`.
int hostsUnder(const fs::path& root) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto cmd = test::readFile(entry.path() / "cmdline");
        if (cmd.find(root.string()) != std::string::npos &&
            cmd.find("host.js") != std::string::npos)
            ++n;
    }
    return n;
}

struct Rgba {
    int r, g, b, a;
};

Rgba pixelAt(GdkPixbuf* icon, int x, int y) {
    const guchar* p = gdk_pixbuf_read_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) +
                      x * gdk_pixbuf_get_n_channels(icon);
    return {p[0], p[1], p[2], p[3]};
}

// The pixel under a point of the mark's design grid, on an icon `side` pixels wide.
Rgba pixelAtDesign(GdkPixbuf* icon, int side, MarkGeometry::Point design) {
    const auto image = MarkGeometry::toImage(design);
    const double scale = side / MarkGeometry::size;
    return pixelAt(icon, int(image.x * scale), int(image.y * scale));
}

// The application icon: a light mark on a dark rounded square, nothing in the corners.
void looksLikeTheIcon(GdkPixbuf* icon, int side) {
    ASSERT_TRUE(icon);
    ASSERT_EQ(gdk_pixbuf_get_width(icon), side);
    ASSERT_EQ(gdk_pixbuf_get_height(icon), side);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    ASSERT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
    for (auto [x, y] : {std::pair{0, 0}, {side - 1, 0}, {0, side - 1}, {side - 1, side - 1}})
        EXPECT_LT(pixelAt(icon, x, y).a, 64) << "corner " << x << "," << y;
    // Inside the mark's lower shape, and clear of both shapes on the left.
    const Rgba mark = pixelAtDesign(icon, side, {128, 180});
    const Rgba ground = pixelAtDesign(icon, side, {50, 100});
    EXPECT_GT(mark.a, 240);
    EXPECT_GT(std::min({mark.r, mark.g, mark.b}), 180) << "the mark is light";
    EXPECT_GT(ground.a, 240);
    EXPECT_LT(std::max({ground.r, ground.g, ground.b}), 40) << "the square is dark";
}

void scalableIconRenders(const fs::path& file) {
    SCOPED_TRACE(file.string());
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), nullptr, nullptr);
    ASSERT_TRUE(format) << "missing or unreadable";
    EXPECT_STREQ(gdk_pixbuf_format_get_name(format), "svg");
    for (int side : {20, 96}) {
        GError* error = nullptr;
        auto icon = GObjectPtr<GdkPixbuf>::adopt(
            gdk_pixbuf_new_from_file_at_size(file.c_str(), side, side, &error));
        ASSERT_TRUE(icon) << error->message;
        looksLikeTheIcon(icon.get(), side);
    }
}

// A PNG of the icon, `side` pixels square.
void isTheIconAsPng(const fs::path& file, int side) {
    SCOPED_TRACE(file.string());
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), nullptr, nullptr);
    ASSERT_TRUE(format) << "missing or unreadable";
    EXPECT_STREQ(gdk_pixbuf_format_get_name(format), "png");
    GError* error = nullptr;
    auto icon = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(file.c_str(), &error));
    ASSERT_TRUE(icon) << error->message;
    looksLikeTheIcon(icon.get(), side);
}

// The bundle's own icon: a PNG, so showing it needs no SVG renderer, at the size the window
// and the About panel use.
void bundledIconLoads(const fs::path& file) {
    isTheIconAsPng(file, 128);
}

// Every size of the hicolor set is a PNG of that size, and the scalable one renders the same.
void hasTheIconSet(const fs::path& hicolor, const std::string& name) {
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const auto size = std::to_string(side);
        isTheIconAsPng(hicolor / (size + "x" + size) / "apps" / (name + ".png"), side);
    }
    scalableIconRenders(hicolor / "scalable/apps" / (name + ".svg"));
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        env_.emplace_back("NIMBAL_TIMING", "1");
        // Our own program keeps fatal criticals.
        if (auto debug = test::ourGDebug()) env_.emplace_back("G_DEBUG", *debug);
        env_.emplace_back("NIMBAL_ROOT", std::nullopt);
        env_.emplace_back("NIMBAL_NODE", std::nullopt);
        // The executable is not built with the leak checker's suppressions in mind.
        env_.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    }

    fs::path log(const std::string& name) const { return work_.path() / (name + ".log"); }

    // Starts `executable`, waits for the studio page of the bundled host, then quits it.
    void launchesTheStudio(const fs::path& executable, const fs::path& installRoot) {
        SCOPED_TRACE(executable.string());
        test::GuiSession gui;
        const fs::path out = log("shell-" + std::to_string(launches_++));
        auto shell = std::make_unique<test::Child>(std::vector<std::string>{executable}, out);
        ASSERT_TRUE(test::waitUntil(
            [&] { return test::readFile(out).find("navigation-finished") != std::string::npos; },
            90s))
            << test::readFile(out);
        EXPECT_EQ(hostsUnder(installRoot), 1) << "the installed copy runs its own host";

        // The window's class is the desktop entry's StartupWMClass.
        auto classes = run({"sh", "-c",
                            "for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do "
                            "xprop -id $w WM_CLASS; done"},
                           log("xprop"), 30s);
        EXPECT_NE(classes.output.find("\"" + kAppId + "\""), std::string::npos) << classes.output;

        kill(shell->pid(), SIGTERM);
        ASSERT_TRUE(shell->wait(20s)) << "the shell did not quit";
        EXPECT_TRUE(test::waitUntil([&] { return hostsUnder(installRoot) == 0; }, 10s));
    }

    // The desktop entry and the metainfo pass their validators and name the application id.
    void validatesTheMetadata(const fs::path& share) {
        const fs::path entry = share / "applications" / (kAppId + ".desktop");
        const fs::path metainfo = share / "metainfo" / (kAppId + ".metainfo.xml");
        auto entryCheck = run({"desktop-file-validate", entry}, log("desktop-file-validate"));
        EXPECT_TRUE(entryCheck.ok()) << entryCheck.output;
        EXPECT_EQ(entryCheck.output.find("error"), std::string::npos) << entryCheck.output;
        const std::string text = test::readFile(entry);
        EXPECT_NE(text.find("\nStartupWMClass=" + kAppId + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nIcon=" + kAppId + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nStartupNotify=true\n"), std::string::npos) << text;

        auto metaCheck =
            run({"appstreamcli", "validate", "--no-net", metainfo}, log("appstreamcli"));
        EXPECT_TRUE(metaCheck.ok()) << metaCheck.output;
        EXPECT_NE(test::readFile(metainfo).find("<id>" + kAppId + "</id>"), std::string::npos);
        hasTheIconSet(share / "icons/hicolor", kAppId);
    }

    test::TempHome home_;
    test::TempDir work_;
    std::list<test::ScopedEnv> env_;
    int launches_ = 0;
};

TEST_F(Install, IntoAPrefixValidatesAndLaunchesFromThere) {
    const fs::path prefix = work_.path() / "prefix";
    auto install =
        run({"cmake", "--install", NIMBAL_BINARY_DIR, "--prefix", prefix}, log("install"));
    ASSERT_TRUE(install.ok()) << install.output;

    EXPECT_EQ(fs::read_symlink(prefix / "bin/nimbal"), "../lib/nimbal/nimbal");
    EXPECT_TRUE(fs::exists(prefix / "lib/nimbal/Info.json"));
    EXPECT_TRUE(fs::exists(prefix / "lib/nimbal/Resources/app/host.js"));
    validatesTheMetadata(prefix / "share");
    launchesTheStudio(prefix / "bin/nimbal", prefix);
}

TEST_F(Install, TheDebianPackageHasItsDependenciesPassesLintianAndRunsUnpacked) {
    const fs::path out = work_.path() / "cpack";
    // Packing strips and compresses the whole bundle: minutes on a busy two-core machine.
    auto pack = run({"cpack", "-G", "DEB", "-B", out, "--config",
                     std::string(NIMBAL_BINARY_DIR) + "/CPackConfig.cmake"},
                    log("cpack"), 600s);
    ASSERT_TRUE(pack.ok()) << pack.output;
    fs::path deb;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty()) << pack.output;

    auto depends = run({"dpkg-deb", "--field", deb, "Depends"}, log("depends"));
    ASSERT_TRUE(depends.ok()) << depends.output;
    for (const char* lib : {"nodejs", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0"})
        EXPECT_NE(depends.output.find(lib), std::string::npos) << depends.output;

    auto lint = run({"lintian", "--no-tag-display-limit", deb}, log("lintian"), 600s);
    EXPECT_FALSE(std::regex_search(lint.output, std::regex("(^|\n)E: "))) << lint.output;

    const fs::path root = work_.path() / "root";
    auto unpack = run({"dpkg-deb", "-x", deb, root}, log("unpack"));
    ASSERT_TRUE(unpack.ok()) << unpack.output;
    validatesTheMetadata(root / "usr/share");
    launchesTheStudio(root / "usr/bin/nimbal", root);
}

TEST_F(Install, TheReleaseArchiveIsSignedAndRunsWhereverItIsUnpacked) {
    const fs::path key = work_.path() / "release.key";
    auto keygen = run({std::string(NIMBAL_BINARY_DIR) + "/nimbal-publish", "keygen", key},
                      log("keygen"), 30s);
    ASSERT_TRUE(keygen.ok()) << keygen.output;
    const std::string publicKey = keygen.output.substr(0, keygen.output.find('\n'));
    const std::string url = "https://releases.example.org/nimbal.tar.xz";

    test::ScopedEnv fast("XZ_OPT", "-0 -T0");
    test::ScopedEnv signingKey("NIMBAL_SIGNING_KEY", key.string());
    test::ScopedEnv releaseUrl("NIMBAL_RELEASE_URL", url);
    auto pack = run({std::string(NIMBAL_SOURCE_DIR) + "/scripts/make-release-archive",
                     NIMBAL_BINARY_DIR, work_.path() / "archive"},
                    log("archive"));
    ASSERT_TRUE(pack.ok()) << pack.output;
    fs::path archive;
    for (const auto& e : fs::directory_iterator(work_.path() / "archive"))
        if (e.path().string().ends_with(".tar.xz")) archive = e.path();
    ASSERT_FALSE(archive.empty()) << pack.output;

    // The signature next to it verifies with the key's public half, and so does the feed
    // item it added to the feed, which is signed as a whole.
    const std::string signature = test::readFile(archive.string() + ".sig");
    const std::string trimmed = signature.substr(0, signature.find('\n'));
    EXPECT_EQ(Updater::verifyFile(archive, trimmed, publicKey), std::nullopt) << signature;
    const fs::path feedFile = work_.path() / "archive/feed.xml";
    const std::string feedText = test::readFile(feedFile);
    EXPECT_EQ(Updater::verifyFeed(feedText, test::readFile(feedFile.string() + ".sig"), publicKey),
              std::nullopt);
    auto feed = Updater::parseAppcast(feedText);
    ASSERT_TRUE(feed.hasValue()) << feedText;
    ASSERT_EQ(feed->size(), 1u) << feedText;
    EXPECT_EQ(feed->front().url, url);
    EXPECT_EQ(feed->front().length, fs::file_size(archive));
    EXPECT_EQ(feed->front().edSignature, trimmed);
    EXPECT_EQ(Updater::verifyFile(archive, feed->front().edSignature, publicKey), std::nullopt);

    const fs::path somewhere = work_.path() / "some where";
    fs::create_directories(somewhere);
    auto unpack = run({"tar", "-C", somewhere, "-xJf", archive}, log("untar"));
    ASSERT_TRUE(unpack.ok()) << unpack.output;
    fs::path bundle;
    for (const auto& e : fs::directory_iterator(somewhere)) bundle = e.path();
    ASSERT_TRUE(fs::is_regular_file(bundle / "Resources/bin/node"))
        << "the archive carries the node it was built with, not a link to it";
    // A release build: the archive names its channel, with the signing key's public half.
    const auto info = nlohmann::json::parse(test::readFile(bundle / "Info.json"));
    EXPECT_EQ(info.value("SUPublicEDKey", ""), publicKey);
    const auto built =
        nlohmann::json::parse(test::readFile(fs::path(NIMBAL_BINARY_DIR) / "bundle/Info.json"));
    EXPECT_EQ(info.value("SUFeedURL", ""), built.value("SUFeedURL", "-"));
    EXPECT_TRUE(info.value("SUFeedURL", "").starts_with("https://updates.nimbal.app/linux/"));
    bundledIconLoads(bundle / "Resources/nimbal.png");
    launchesTheStudio(bundle / "nimbal", bundle);
}

}  // namespace

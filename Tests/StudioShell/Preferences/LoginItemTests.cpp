// Open at login from bundles at awkward paths: what the entry says is what the desktop runs,
// and a path no entry can hold is refused with a sentence instead of reading as on.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "ShellPolicy/DesktopEntryExec.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/Preferences/LoginItem.h"
#include "Support/TestSupport.h"

using namespace nimbal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "app.nimbal.LoginTests";

// A bundle in a folder named `name` whose executable writes the path it was started as to
// `ranAs`.
fs::path makeBundle(const fs::path& parent, const std::string& name, const fs::path& ranAs) {
    const fs::path root = parent / name;
    fs::create_directories(root);
    test::writeFile(root / "Info.json", std::string(R"({"CFBundleIdentifier": ")") + kId + "\"}");
    test::writeFile(root / "nimbal", "#!/bin/sh\nprintf '%s' \"$0\" > '" + ranAs.string() + "'\n",
                    true);
    return root;
}

// Starts the entry the way a GLib desktop does and waits for what it started to end; the
// path it ran as, or absent when the desktop would not start it.
std::optional<std::string> startedAs(const fs::path& entry, const fs::path& ranAs) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (!info) return std::nullopt;
    GPid pid = 0;
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        +[](GDesktopAppInfo*, GPid started, gpointer out) { *static_cast<GPid*>(out) = started; },
        &pid, nullptr);
    g_object_unref(info);
    if (!launched || pid <= 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!fs::exists(ranAs)) return std::nullopt;
    return test::readFile(ranAs);
}

}  // namespace

TEST(LoginItem, AnEntryForABundleAtAnAwkwardPathStartsThatBundle) {
    test::GuiSession gui;  // a bus of its own for what GLib announces of a launch
    test::TempHome home;
    test::ScopedEnv noImage("APPIMAGE", std::nullopt);
    test::TempDir place;
    const fs::path ranAs = place.path() / "ran-as";
    const fs::path entry = home.config() / "autostart" / (std::string(kId) + ".desktop");
    const struct {
        const char* name;
        // GLib looks the program up before it reads "%%", so a path holding "%" is checked by
        // the rules alone.
        bool glibStarts;
    } cases[] = {
        {"Nimbal", true},
        {"My Apps", true},
        {"it's \"quoted\" $HOME `id` back\\slash ; & | (x) <y> ~ * ? #", true},
        {"Ünïcødé ✓", true},
        {"100%", false},
        {"%f %u", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = makeBundle(place.path(), c.name, ranAs);
        Bundle::overrideMain(root);
        const fs::path exe = root / "nimbal";
        EXPECT_EQ(LoginItem::state(), LoginItem::State::off);
        ASSERT_EQ(LoginItem::set(true), std::nullopt);
        EXPECT_EQ(LoginItem::state(), LoginItem::State::on);
        // Read back by the rules, the entry runs this copy and nothing else.
        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
        gchar* exec = g_key_file_get_value(file, G_KEY_FILE_DESKTOP_GROUP, "Exec", nullptr);
        ASSERT_TRUE(exec);
        EXPECT_EQ(DesktopEntryExec::arguments(exec), std::vector<std::string>{exe.string()})
            << exec;
        g_free(exec);
        g_key_file_free(file);
        if (c.glibStarts) {
            fs::remove(ranAs);
            EXPECT_EQ(startedAs(entry, ranAs), exe.string());
        }
        ASSERT_EQ(LoginItem::set(false), std::nullopt);
        EXPECT_FALSE(fs::exists(entry));
    }
    Bundle::overrideMain(std::nullopt);
}

TEST(LoginItem, APathNoEntryCanHoldIsRefusedAndNeverReadsOn) {
    test::TempHome home;
    test::ScopedEnv noImage("APPIMAGE", std::nullopt);
    test::TempDir place;
    const fs::path entry = home.config() / "autostart" / (std::string(kId) + ".desktop");
    using P = DesktopEntryExec::Problem;
    const struct {
        std::string name;
        P problem;
    } cases[] = {
        {"caf\xe9", P::notUtf8},
        {"\xff\xfe", P::notUtf8},
        {"two\nlines", P::controlCharacter},
        {"tab\there", P::controlCharacter},
        {"escape\x1b", P::controlCharacter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = makeBundle(place.path(), c.name, place.path() / "ran-as");
        Bundle::overrideMain(root);
        EXPECT_EQ(LoginItem::set(true), DesktopEntryExec::message(c.problem, Product::name()));
        EXPECT_EQ(LoginItem::state(), LoginItem::State::off);
        EXPECT_FALSE(fs::exists(entry));
        // Nor does an entry some other hand wrote for it, marked as ours, read as on.
        fs::create_directories(entry.parent_path());
        test::writeFile(entry, "[Desktop Entry]\nType=Application\nName=Nimbal\nExec=\"" +
                                   (root / "nimbal").string() + "\"\nX-Nimbal-Bundle=" + kId +
                                   "\n");
        EXPECT_EQ(LoginItem::state(), LoginItem::State::off);
        fs::remove(entry);
    }
    Bundle::overrideMain(std::nullopt);
}

// After an install, the entry an earlier copy left (the build tree's, or the desktop's copy
// of the application's entry) starts that copy, not this one: it reads as off, turning the
// setting on rewrites it for this copy and turning it off removes it. An entry that runs
// anything else stays another program's.
TEST(LoginItem, AnEntryForAnotherCopyReadsOffAndTurningOnRewritesItOrOffRemovesIt) {
    test::TempHome home;
    test::ScopedEnv noImage("APPIMAGE", std::nullopt);
    test::TempDir place;
    const fs::path earlier = makeBundle(place.path(), "build/bundle", place.path() / "ran-as");
    const fs::path installed = makeBundle(place.path(), "lib/nimbal", place.path() / "ran-as");
    fs::create_directories(place.path() / "other");
    const fs::path otherApp = makeBundle(place.path(), "other/app", place.path() / "ran-as");
    test::writeFile(otherApp / "Info.json", R"({"CFBundleIdentifier": "org.example.Other"})");
    // On PATH, a link to the earlier copy, as `make install` puts one in bin/.
    const fs::path bin = place.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(earlier / "nimbal", bin / "nimbal");
    test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    Bundle::overrideMain(installed);
    const fs::path entry = home.config() / "autostart" / (std::string(kId) + ".desktop");
    const auto entryWith = [](const std::string& exec, const std::string& marker) {
        return "[Desktop Entry]\nType=Application\nName=Nimbal\nExec=" + exec + "\n" + marker;
    };
    const std::string mark = std::string("X-Nimbal-Bundle=") + kId + "\n";
    const struct {
        const char* what;
        std::string text;
        LoginItem::State before;
        bool ours;
    } cases[] = {
        {"marked, another copy", entryWith((earlier / "nimbal").string(), mark),
         LoginItem::State::off, true},
        {"unmarked, another copy", entryWith((earlier / "nimbal").string(), ""),
         LoginItem::State::off, true},
        {"unmarked, a copy found on PATH", entryWith("nimbal", ""), LoginItem::State::off, true},
        {"unmarked, this copy", entryWith((installed / "nimbal").string(), ""),
         LoginItem::State::on, true},
        {"unmarked, another program", entryWith("/bin/true", ""), LoginItem::State::off, false},
        {"unmarked, another application's bundle", entryWith((otherApp / "nimbal").string(), ""),
         LoginItem::State::off, false},
        {"unmarked, a copy that is gone", entryWith((place.path() / "gone/nimbal").string(), ""),
         LoginItem::State::off, false},
        {"marked for another application",
         entryWith((earlier / "nimbal").string(), "X-Nimbal-Bundle=org.example.Other\n"),
         LoginItem::State::off, false},
    };
    fs::create_directories(entry.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeFile(entry, c.text);
        EXPECT_EQ(LoginItem::state(), c.before);
        if (!c.ours) {
            for (bool on : {true, false}) {
                const auto refused = LoginItem::set(on);
                ASSERT_TRUE(refused) << on;
                EXPECT_NE(refused->find("belongs to another program"), std::string::npos)
                    << *refused;
                EXPECT_EQ(test::readFile(entry), c.text) << "left as it was";
            }
            continue;
        }
        ASSERT_EQ(LoginItem::set(true), std::nullopt);
        EXPECT_EQ(LoginItem::state(), LoginItem::State::on);
        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
        gchar* exec = g_key_file_get_value(file, G_KEY_FILE_DESKTOP_GROUP, "Exec", nullptr);
        ASSERT_TRUE(exec);
        EXPECT_EQ(DesktopEntryExec::arguments(exec),
                  std::vector<std::string>{(installed / "nimbal").string()})
            << exec;
        g_free(exec);
        g_key_file_free(file);

        test::writeFile(entry, c.text);
        ASSERT_EQ(LoginItem::set(false), std::nullopt);
        EXPECT_FALSE(fs::exists(entry)) << "turning off removes the other copy's entry too";
    }
    Bundle::overrideMain(std::nullopt);
}

#ifndef NDEBUG
// The entry is read and written on the main thread only: a debug build stops elsewhere.
TEST(LoginItemDeathTest, CallsFromAnotherThreadStopADebugBuild) {
    test::TempHome home;
    EXPECT_DEATH(std::thread([] { (void)LoginItem::state(); }).join(),
                 "LoginItem::state.* was called off the main thread");
    EXPECT_DEATH(std::thread([] { (void)LoginItem::set(true); }).join(),
                 "LoginItem::set.* was called off the main thread");
}
#endif

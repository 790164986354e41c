// scripts/make-release-archive (`make bundle`): what it packs does not depend on the packer's
// umask, clock or user, and gives whoever unpacks it nothing that others may change.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "Support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbal;

// What the archive records for one entry, copied out because libarchive reuses its entry object
// for the next header.
struct Packed {
    std::string path;
    int mode;
    la_int64_t uid, gid;
    std::time_t mtime;
};

// Lists the headers in archive order without unpacking; reading the next header skips the body of
// the one before.
std::vector<Packed> entriesOf(const fs::path& file) {
    std::vector<Packed> out;
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    // The function returns a value, so the fatal ASSERT form cannot be used here.
    EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 64 * 1024), ARCHIVE_OK);
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK)
        out.push_back({archive_entry_pathname(e), static_cast<int>(archive_entry_mode(e) & 07777),
                       archive_entry_uid(e), archive_entry_gid(e), archive_entry_mtime(e)});
    archive_read_free(a);
    return out;
}

// Packs `build`'s bundle into `out` and answers the archive.
fs::path pack(const fs::path& build, const fs::path& out) {
    // The fixed SOURCE_DATE_EPOCH is the time the test later expects on every entry. The signing
    // key is removed from the environment, so the caller's own key plays no part.
    const std::string command =
        "cd / && env -u NIMBAL_SIGNING_KEY SOURCE_DATE_EPOCH=1700000000 "
        "XZ_OPT=-0 '" NIMBAL_SOURCE_DIR "/scripts/make-release-archive' '" +
        build.string() + "' '" + out.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(::system(command.c_str()), 0) << command;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().string().ends_with(".tar.xz")) return e.path();
    // Records the failure and answers an empty path, which the test checks for before reading
    // entries.
    ADD_FAILURE() << "no archive in " << out;
    return {};
}

TEST(ReleaseArchive, PacksFixedModesOwnersAndTimesWhateverThePackersUmask) {
    // Each run gets its own output folder, because pack answers the first .tar.xz it finds there.
    test::TempDir build, first, second;
    const fs::path bundle = build.path() / "bundle";
    test::writeFile(bundle / "nimbal", "#!/bin/sh\n", true);
    test::writeFile(bundle / "Info.json",
                    R"({"CFBundleVersion": "7", "CFBundleShortVersionString": "9.9"})");
    test::writeFile(bundle / "Resources/app/host.js", "//\n");
    test::writeFile(bundle / "Resources/bin/tool", "#!/bin/sh\n", true);
    fs::create_directories(bundle / "Resources/shared");
    // These modes carry what must not reach the archive: write permission for group and others,
    // set-ID bits and the sticky bit.
    const struct {
        const char* path;
        mode_t mode;
    } modes[] = {{"nimbal", 0777},
                 {"Resources/app/host.js", 0666},
                 {"Resources/bin/tool", 06775},
                 {"Resources/shared", 01777}};
    // chmod is not subject to the umask, so the files really have these modes whoever runs the
    // test.
    for (const auto& m : modes) ASSERT_EQ(::chmod((bundle / m.path).c_str(), m.mode), 0);

    // The packing script inherits this umask as a child process. It is restored before the first
    // fatal assertion that follows.
    const mode_t umaskWas = ::umask(0);
    const fs::path archive = pack(build.path(), first.path());
    // Packed again later, after the files' times changed: the same bytes.
    for (const auto& m : modes)
        fs::last_write_time(bundle / m.path, fs::file_time_type::clock::now());
    const fs::path again = pack(build.path(), second.path());
    ::umask(umaskWas);
    ASSERT_FALSE(archive.empty());
    // Comparing whole files also covers what the entry checks below do not look at, such as the
    // compression and the order of entries.
    EXPECT_EQ(test::readFile(archive), test::readFile(again)) << "packing is not reproducible";

    const auto entries = entriesOf(archive);
    ASSERT_FALSE(entries.empty());
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.path);
        EXPECT_EQ(e.mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX), 0)
            << e.path << " " << std::oct << e.mode;
        EXPECT_EQ(e.uid, 0) << e.path;
        EXPECT_EQ(e.gid, 0) << e.path;
        EXPECT_EQ(e.mtime, 1700000000) << e.path;
    }
    const std::string top = names.front();
    // The top folder must match the start of the archive's file name. The final slash is left out
    // of the length and added back: "x-1/" would need a name starting with "x-1".
    EXPECT_EQ(top, fs::path(archive).filename().string().substr(0, top.size() - 1) + "/");
    // A fixed order keeps the bytes from depending on the order in which the filesystem lists a
    // folder.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "names are not in order";
}

}  // namespace

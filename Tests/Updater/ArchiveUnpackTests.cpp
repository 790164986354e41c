/*
 * Builds small tar.xz archives with libarchive, unpacks them into a staging folder in a temporary
 * directory, and checks both the answer and what is on disk afterwards. Most tests start from one
 * well-formed bundle and append entries to it, so a refusal can be put down to the added entries.
 * A successful unpacking answers the path of the bundle's top folder, a failed one an error
 * sentence. Where the test made no staging folder of its own beforehand, a refusal must leave none
 * behind. The last test calls the two path predicates directly, with no archive.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Support/TestSupport.h"
#include "Updater/ArchiveUnpack.h"
#include "Updater/OpenArchive.h"
#include "Updater/Signature.h"

namespace nimbal::Updater {
namespace {

namespace fs = std::filesystem;

// One archive member. The data of a folder or fifo is never written. A symlink's target is
// relative to the folder that holds the link, while a hard link's target is a path from the
// archive's root.
struct Entry {
    enum Kind { file, folder, symlink, hardlink, fifo } kind;
    std::string path;
    std::string data;  // contents, or the link's target
    int mode = 0644;
};

// Writes a tar.xz with exactly these entries, as a hostile publisher could.
void writeArchive(const fs::path& file, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_xz(a);
    // A failed ASSERT returns from this helper only, so the calling test carries on and then fails
    // on the missing archive.
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        // This sets the permission bits alone; the file type comes from the switch below.
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case Entry::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size goes into the header, so it must be known before archive_write_header,
                // and the body written later has to match it.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case Entry::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            case Entry::hardlink:
                // A hard link is a regular entry with a link target. It gets no size and no body,
                // because its contents are those of the entry it names.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.data.c_str());
                break;
            case Entry::fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == Entry::file) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the xz stream; before that the file on
    // disk is incomplete.
    archive_write_close(a);
    archive_write_free(a);
}

// The Resources folder has no entry of its own, so the unpacker has to make it as the parent of
// Resources/bin. The symlink climbs two levels from Resources/bin to reach nimbal in the top
// folder.
const std::vector<Entry> kGoodBundle = {
    {Entry::folder, "nimbal-2.0/", "", 0755},
    {Entry::file, "nimbal-2.0/nimbal", "#!/bin/sh\n", 0755},
    {Entry::file, "nimbal-2.0/Info.json", "{}"},
    {Entry::folder, "nimbal-2.0/Resources/bin/", "", 0755},
    {Entry::symlink, "nimbal-2.0/Resources/bin/tool", "../../nimbal"},
    {Entry::hardlink, "nimbal-2.0/Info2.json", "nimbal-2.0/Info.json"},
};

TEST(ArchiveUnpack, UnpacksTheBundleFolderWithModesAndInnerLinks) {
    test::TempDir dir;
    writeArchive(dir.path() / "a.tar.xz", kGoodBundle);
    auto bundle = unpackArchive(dir.path() / "a.tar.xz", dir.path() / "staging");
    ASSERT_TRUE(bundle) << bundle.error();
    // The answer is the single top folder inside staging, not staging itself.
    EXPECT_EQ(*bundle, dir.path() / "staging/nimbal-2.0");
    EXPECT_EQ(test::readFile(*bundle / "nimbal"), "#!/bin/sh\n");
    // Only the owner's execute bit is compared, so the result does not hang on the umask of
    // whoever runs the tests.
    EXPECT_EQ(fs::status(*bundle / "nimbal").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    // read_symlink gives the link's stored text, which shows that the relative target was kept as
    // written and not made absolute.
    EXPECT_EQ(fs::read_symlink(*bundle / "Resources/bin/tool"), "../../nimbal");
    EXPECT_EQ(test::readFile(*bundle / "Info2.json"), "{}");
}

// Each case puts one bad entry between the good bundle and a harmless last entry, so neither the
// good start nor the good end may survive the refusal. The top folder is the boundary for links,
// not staging: "nimbal-2.0/up" pointing to ".." leads to staging itself and is already refused.
TEST(ArchiveUnpack, AnEntryThatWouldLandOutsideIsRefusedAndNothingIsLeft) {
    const struct {
        const char* what;
        Entry bad;
        const char* message;
    } cases[] = {
        {"absolute path",
         {Entry::file, "/tmp/nimbal-escape", "x"},
         "The update archive holds an entry outside its folder (/tmp/nimbal-escape), so it was "
         "not installed."},
        {"dot-dot",
         {Entry::file, "nimbal-2.0/../../escape", "x"},
         "The update archive holds an entry outside its folder (nimbal-2.0/../../escape), so it "
         "was not installed."},
        {"link out by dot-dot",
         {Entry::symlink, "nimbal-2.0/out", "../../../etc"},
         "The update archive holds a link that points out of it (nimbal-2.0/out), so it was not "
         "installed."},
        {"link out to the staging folder",
         {Entry::symlink, "nimbal-2.0/up", ".."},
         "The update archive holds a link that points out of it (nimbal-2.0/up), so it was not "
         "installed."},
        {"absolute link",
         {Entry::symlink, "nimbal-2.0/abs", "/etc/passwd"},
         "The update archive holds a link that points out of it (nimbal-2.0/abs), so it was not "
         "installed."},
        {"hard link out",
         {Entry::hardlink, "nimbal-2.0/hard", "/etc/passwd"},
         "The update archive holds a link that points out of it (nimbal-2.0/hard), so it was not "
         "installed."},
        {"a second top folder",
         {Entry::file, "other/x", "x"},
         "The update archive holds more than one top folder, so it was not installed."},
        {"a fifo",
         {Entry::fifo, "nimbal-2.0/pipe", ""},
         "The update archive holds something that is neither a file nor a folder "
         "(nimbal-2.0/pipe), so it was not installed."},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto entries = kGoodBundle;
        entries.push_back(c.bad);
        // A good entry after the bad one shows that the refusal is final: skipping the bad entry
        // and going on would end in success.
        entries.push_back({Entry::file, "nimbal-2.0/after", "written after the bad entry"});
        writeArchive(dir.path() / "a.tar.xz", entries);
        auto bundle = unpackArchive(dir.path() / "a.tar.xz", dir.path() / "staging");
        // This has to be fatal, because error() on the next line may be read only when there is no
        // bundle.
        ASSERT_FALSE(bundle) << c.what;
        EXPECT_EQ(bundle.error(), c.message) << c.what;
        EXPECT_FALSE(fs::exists(dir.path() / "staging")) << c.what << ": staging left behind";
        // This path lies outside the temporary directory, so it must not exist before the test
        // runs either.
        EXPECT_FALSE(fs::exists("/tmp/nimbal-escape")) << c.what;
        // From staging, "nimbal-2.0/../../escape" goes down one level and up two, which lands here
        // beside staging.
        EXPECT_FALSE(fs::exists(dir.path() / "escape")) << c.what;
    }
}

// Puts the wording shared by the refusals around the part that differs, so a case below states
// only the reason and the entry's name.
std::string refused(const std::string& what) {
    return "The update archive " + what + ", so it was not installed.";
}

// The text of a target is not enough to judge it. With s1 pointing to ".", the target "s1/.." of
// s2 reads as the top folder, but following s1 first gives the top folder and ".." then leaves it.
// So s2 is the one refused, and s3 is never named.
TEST(ArchiveUnpack, LinksAreFollowedThroughTheLinksBesideThemAndNothingIsWrittenThroughOne) {
    const struct {
        const char* what;
        // Order in the archive matters here: a target may pass through a link that is listed only
        // later, so Resources/app cannot be cleared when it is first seen. A target that leaves
        // the top folder and comes back is refused too, although it ends inside.
        std::vector<Entry> extra;
        // The whole sentence is compared, so it also fixes which entry gets the blame; for two
        // links in a circle that is the first, nimbal-2.0/a.
        std::string message;
    } cases[] = {
        {"a chain up from the top folder",
         {{Entry::symlink, "nimbal-2.0/s1", "."},
          {Entry::symlink, "nimbal-2.0/s2", "s1/.."},
          {Entry::symlink, "nimbal-2.0/s3", "s2/.."}},
         refused("holds a link that points out of it (nimbal-2.0/s2)")},
        {"a chain in a folder",
         {{Entry::symlink, "nimbal-2.0/Resources/up", ".."},
          {Entry::symlink, "nimbal-2.0/Resources/app", "up/.."}},
         refused("holds a link that points out of it (nimbal-2.0/Resources/app)")},
        {"through a link that comes later",
         {{Entry::symlink, "nimbal-2.0/Resources/app", "../later/.."},
          {Entry::symlink, "nimbal-2.0/later", "."}},
         refused("holds a link that points out of it (nimbal-2.0/Resources/app)")},
        {"out and back in",
         {{Entry::symlink, "nimbal-2.0/back", "../nimbal-2.0/Info.json"}},
         refused("holds a link that points out of it (nimbal-2.0/back)")},
        {"links in a circle",
         {{Entry::symlink, "nimbal-2.0/a", "b"}, {Entry::symlink, "nimbal-2.0/b", "a"}},
         refused("holds links that lead in a circle (nimbal-2.0/a)")},
        {"a file through a link",
         {{Entry::symlink, "nimbal-2.0/Resources/lib", "bin"},
          {Entry::file, "nimbal-2.0/Resources/lib/evil", "x"}},
         refused("holds an entry inside a link (nimbal-2.0/Resources/lib/evil)")},
        {"a folder through a link",
         {{Entry::symlink, "nimbal-2.0/s", "."},
          {Entry::folder, "nimbal-2.0/s/Resources/app/", "", 0755}},
         refused("holds an entry inside a link (nimbal-2.0/s/Resources/app/)")},
        {"a hard link through a link",
         {{Entry::symlink, "nimbal-2.0/s", "."},
          {Entry::hardlink, "nimbal-2.0/h", "nimbal-2.0/s/Info.json"}},
         refused("holds an entry inside a link (nimbal-2.0/h)")},
        {"a hard link to a link",
         {{Entry::hardlink, "nimbal-2.0/h", "nimbal-2.0/Resources/bin/tool"}},
         refused("holds a hard link to a link (nimbal-2.0/h)")},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto entries = kGoodBundle;
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        writeArchive(dir.path() / "a.tar.xz", entries);
        auto bundle = unpackArchive(dir.path() / "a.tar.xz", dir.path() / "staging");
        // An unexpected success becomes the text "unpacked", so error() is not read on a bundle
        // and the loop goes on to the remaining cases.
        EXPECT_EQ(bundle ? std::string("unpacked") : bundle.error(), c.message) << c.what;
        EXPECT_FALSE(fs::exists(dir.path() / "staging")) << c.what << ": staging left behind";
    }

    // A chain that stays inside is a bundle like any other.
    test::TempDir dir;
    auto entries = kGoodBundle;
    entries.push_back({Entry::symlink, "nimbal-2.0/Resources/current", "bin"});
    // Reading this link goes through three more steps: Resources/current is bin, bin/tool is
    // ../../nimbal, and from Resources/bin that is the top folder's nimbal script.
    entries.push_back({Entry::symlink, "nimbal-2.0/tool", "Resources/current/tool"});
    writeArchive(dir.path() / "a.tar.xz", entries);
    auto bundle = unpackArchive(dir.path() / "a.tar.xz", dir.path() / "staging");
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(test::readFile(*bundle / "tool"), "#!/bin/sh\n");
}

// Bits are only taken away, never added: 0777 becomes 0755, 02775 loses set-group-ID and the
// group's write bit, and 0600 stays 0600. All cases share one archive, since none of them is a
// reason to refuse it.
TEST(ArchiveUnpack, NothingUnpackedIsWritableByOthersOrSetId) {
    const struct {
        Entry entry;
        int mode;
    } cases[] = {
        {{Entry::file, "nimbal-2.0/open", "x", 0777}, 0755},
        {{Entry::file, "nimbal-2.0/shared", "x", 0666}, 0644},
        {{Entry::file, "nimbal-2.0/setuid", "x", 04755}, 0755},
        {{Entry::file, "nimbal-2.0/setgid", "x", 02775}, 0755},
        {{Entry::folder, "nimbal-2.0/sticky/", "", 01777}, 0755},
        {{Entry::folder, "nimbal-2.0/group/", "", 0775}, 0755},
        {{Entry::file, "nimbal-2.0/private", "x", 0600}, 0600},
        // Folders the archive does not list, made under a umask that lets anyone write.
        {{Entry::file, "nimbal-2.0/un/listed/file", "x", 0644}, 0644},
    };
    test::TempDir dir;
    auto entries = kGoodBundle;
    for (const auto& c : cases) entries.push_back(c.entry);
    writeArchive(dir.path() / "a.tar.xz", entries);
    // With no umask, a missing write bit can only be the unpacker's own doing. The umask belongs
    // to the whole process, so it is put back before the fatal assertion below can leave the test.
    const mode_t umaskWas = ::umask(0);
    auto bundle = unpackArchive(dir.path() / "a.tar.xz", dir.path() / "staging");
    ::umask(umaskWas);
    ASSERT_TRUE(bundle) << bundle.error();
    const auto modeOf = [](const fs::path& p) {
        struct stat st {};
        // lstat looks at the entry itself, so a link put in its place would not pass with its
        // target's mode.
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        // The mask keeps the set-ID and sticky bits along with the nine permission bits; 0777
        // would hide them.
        return static_cast<int>(st.st_mode & 07777);
    };
    for (const auto& c : cases)
        EXPECT_EQ(modeOf(dir.path() / "staging" / c.entry.path), c.mode) << c.entry.path;
    // The archive gives no mode for these two parents, so only the absence of write permission for
    // group and others is checked.
    for (const char* folder : {"nimbal-2.0/un", "nimbal-2.0/un/listed"})
        EXPECT_EQ(modeOf(dir.path() / "staging" / folder) & 022, 0) << folder;
}

// The check and the unpacking share one open descriptor. A rename gives the path to another file,
// but the descriptor still refers to the file that was opened, so the bytes unpacked are those
// that were verified.
TEST(ArchiveUnpack, TheFileWhoseSignatureWasCheckedIsTheFileUnpacked) {
    test::TempDir dir;
    const fs::path path = dir.path() / "update.archive";
    writeArchive(path, kGoodBundle);
    auto other = kGoodBundle;
    other.push_back({Entry::file, "nimbal-2.0/swapped-in", "not what was signed"});
    writeArchive(dir.path() / "other.tar.xz", other);
    const KeyPair key = makeKeyPair();
    const auto signature = signFile(path, key.secretKey);
    ASSERT_TRUE(signature);

    auto file = OpenArchive::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(verifyDescriptor(file->fd(), *signature, key.publicKey), std::nullopt);
    // Another archive takes the path between the check and the unpacking.
    fs::rename(dir.path() / "other.tar.xz", path);
    // The check has already read this descriptor, so unpacking must start from the beginning of
    // the file wherever the check left the offset.
    auto bundle = unpackArchive(file->fd(), dir.path() / "staging");
    ASSERT_TRUE(bundle) << bundle.error();
    // Only the other archive holds this entry, so its presence would mean that the path had been
    // opened again.
    EXPECT_FALSE(fs::exists(*bundle / "swapped-in"));
    EXPECT_EQ(test::readFile(*bundle / "nimbal"), "#!/bin/sh\n");

    // Only a regular file is opened, never through a link, and a pipe does not block.
    fs::create_symlink(path, dir.path() / "link");
    fs::create_directory(dir.path() / "folder");
    // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    for (const char* name : {"link", "folder", "pipe", "missing"}) {
        EXPECT_FALSE(OpenArchive::open(dir.path() / name)) << name;
        // The link leads to the swapped archive, which this signature does not fit. Following it
        // would give the mismatch message, so this message shows that the file was not read.
        EXPECT_EQ(verifyFile(dir.path() / name, *signature, key.publicKey),
                  "The downloaded update could not be read.")
            << name;
        // A second staging name is needed because the first now exists, and that alone would be a
        // reason to refuse.
        auto refused = unpackArchive(dir.path() / name, dir.path() / "staging2");
        EXPECT_FALSE(refused) << name;
        EXPECT_FALSE(fs::exists(dir.path() / "staging2")) << name;
    }
}

TEST(ArchiveUnpack, ATruncatedOrForeignFileIsRefused) {
    test::TempDir dir;
    writeArchive(dir.path() / "a.tar.xz", kGoodBundle);
    const std::string whole = test::readFile(dir.path() / "a.tar.xz");
    // Half of the file still begins like a proper archive, so the damage shows only while reading,
    // not when the format is recognised.
    test::writeFile(dir.path() / "cut.tar.xz", whole.substr(0, whole.size() / 2));
    test::writeFile(dir.path() / "text.tar.xz", "this is not an archive at all");
    for (const char* name : {"cut.tar.xz", "text.tar.xz", "missing.tar.xz"}) {
        auto bundle = unpackArchive(dir.path() / name, dir.path() / "staging");
        ASSERT_FALSE(bundle) << name;
        // The next round uses the same staging name, so a leftover here would make it fail for the
        // wrong reason.
        EXPECT_FALSE(fs::exists(dir.path() / "staging")) << name;
    }
}

// Here the refusal must not clean up: the folder was there before the call, so its contents are
// not the unpacker's to delete.
TEST(ArchiveUnpack, AnExistingStagingFolderIsNeverReused) {
    test::TempDir dir;
    writeArchive(dir.path() / "a.tar.xz", kGoodBundle);
    test::writeFile(dir.path() / "staging/keep", "the user's");
    EXPECT_FALSE(unpackArchive(dir.path() / "a.tar.xz", dir.path() / "staging"));
    EXPECT_EQ(test::readFile(dir.path() / "staging/keep"), "the user's");
}

// A ".." is refused wherever it stands, even in "a/../b", which would resolve to "b". A single "."
// is fine between names, but a path made of nothing else names no entry.
TEST(ArchiveUnpack, EntryPathRules) {
    for (const char* ok : {"a", "a/b", "a/./b", "a/b/"})
        EXPECT_TRUE(isContainedEntryPath(ok)) << ok;
    for (const char* bad : {"", "/a", "..", "a/../b", "a/..", ".", "./"})
        EXPECT_FALSE(isContainedEntryPath(bad)) << bad;
    // The target is resolved from the link's own folder: "../c" from a/b is a/c, still inside,
    // while "../../c" from a climbs above the root.
    EXPECT_TRUE(isContainedLinkTarget("a/b/link", "../c"));
    EXPECT_FALSE(isContainedLinkTarget("a/link", "../../c"));
}

}  // namespace
}  // namespace nimbal::Updater

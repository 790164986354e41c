/*
 * Checks the decision whether an archive of a given length may be downloaded, and the reading of
 * free space that it rests on. The decision takes plain numbers, so full disks and huge archives
 * are tested without either; only the last test asks a real filesystem.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Support/TestSupport.h"
#include "Updater/DownloadRoom.h"

namespace nimbal::Updater {
namespace {

constexpr std::uint64_t MB = 1'000'000;
constexpr std::uint64_t GiB = std::uint64_t(1) << 30;

// Space is counted per device. For 100 MB, 500 MB is enough on each of devices 7 and 8, but not
// when both folders are on device 7, where the two needs add up.
TEST(DownloadRoom, AnArchiveMustBeNoLargerThanAnyUpdateAndFitWhereItGoes) {
    const FolderSpace plenty{100 * GiB, 1};
    const FolderSpace plentyElsewhere{100 * GiB, 2};
    const std::string noRoom = "of free disk space to download and unpack";
    const struct {
        const char* what;
        std::uint64_t length;
        // No value means the space is unknown. That alone never refuses, but the length limit
        // still holds.
        std::optional<FolderSpace> downloads, unpackPlace;
        // No value means the archive is accepted. One byte over the limit rounds to the same
        // 2147.5 MB, so that sentence shows the figure twice.
        std::optional<std::string> refusal;  // a part of the sentence
    } cases[] = {
        {"small", 10 * MB, plenty, plentyElsewhere, std::nullopt},
        {"as large as an update may be", kMaxArchiveBytes, plenty, plentyElsewhere, std::nullopt},
        {"larger than any update", kMaxArchiveBytes + 1, plenty, plentyElsewhere,
         "The update feed gives the update as 2147.5 MB, more than an update may be (2147.5 MB), "
         "so it was not downloaded."},
        {"larger by far", std::uint64_t(1) << 62, std::nullopt, std::nullopt,
         std::string("more than an update may be")},
        {"no room to download", 100 * MB, FolderSpace{150 * MB, 1}, plentyElsewhere,
         "The update needs 167.1 MB of free disk space to download and unpack, and there is "
         "150.0 MB. Make room, then try again."},
        {"no room to unpack", 100 * MB, plenty, FolderSpace{300 * MB, 2}, noRoom},
        {"room for each but not both on one disk", 100 * MB, FolderSpace{500 * MB, 7},
         FolderSpace{500 * MB, 7}, noRoom},
        {"the same on two disks", 100 * MB, FolderSpace{500 * MB, 7}, FolderSpace{500 * MB, 8},
         std::nullopt},
        {"unknown space", 100 * MB, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto refused = roomForArchive(c.length, c.downloads, c.unpackPlace);
        if (!c.refusal) {
            EXPECT_EQ(refused, std::nullopt) << c.what;
        } else {
            ASSERT_TRUE(refused) << c.what;
            EXPECT_NE(refused->find(*c.refusal), std::string::npos) << c.what << ": " << *refused;
        }
    }
}

TEST(DownloadRoom, AFoldersSpaceIsItsFilesystems) {
    test::TempDir dir;
    const auto space = folderSpace(dir.path());
    ASSERT_TRUE(space);
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(space->device, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_GT(space->available, 0u);
    EXPECT_EQ(folderSpace(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace nimbal::Updater

// Who updates a bundle: itself where its user may replace it, else the package manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "Support/TestSupport.h"
#include "Updater/UpdatedBy.h"

namespace nimbal::Updater {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The answer for `bundle` as an ordinary user sees it: as root, asked from a child that has
// become the user "nobody", since root may write anywhere.
UpdatedBy askedAsAUser(const fs::path& bundle, const fs::path& dpkg) {
    if (::geteuid() != 0) return updatedBy(bundle, dpkg);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
        ::_exit(updatedBy(bundle, dpkg) == UpdatedBy::itself ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << status;
    return WEXITSTATUS(status) == 0 ? UpdatedBy::itself : UpdatedBy::packageManager;
}

// The user's own folder, or (as root) one made the user "nobody"'s.
void giveToTheUser(const fs::path& folder) {
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
}

TEST(UpdatedBy, OnlyABundleItsUserMayReplaceAndNoPackageListsUpdatesItself) {
    test::TempDir place, dpkg;
    fs::permissions(place.path(), fs::perms(0755));
    fs::permissions(dpkg.path(), fs::perms(0755));
    const fs::path folder = place.path() / "apps";
    const fs::path bundle = folder / "Nimbal";
    const struct {
        const char* name;
        std::function<void()> arrange;
        UpdatedBy expected;
    } cases[] = {
        {"the user's own folder", [] {}, UpdatedBy::itself},
        {"dpkg lists another copy",
         [&] { test::writeFile(dpkg.path() / "nimbal.list", "/usr/lib/nimbal/nimbal\n"); },
         UpdatedBy::itself},
        {"dpkg lists its executable",
         [&] {
             test::writeFile(dpkg.path() / "nimbal.list",
                             "/.\n/usr/lib/nimbal\n" + (bundle / "nimbal").string() + "\n");
         },
         UpdatedBy::packageManager},
        {"a read-only bundle", [&] { fs::permissions(bundle, fs::perms(0555)); },
         UpdatedBy::packageManager},
        {"a read-only folder above it", [&] { fs::permissions(folder, fs::perms(0555)); },
         UpdatedBy::packageManager},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::remove_all(dpkg.path() / "nimbal.list");
        test::writeFile(bundle / "nimbal", "#!/bin/sh\n", true);
        for (const auto& f : {folder, bundle}) {
            fs::permissions(f, fs::perms(0755));
            giveToTheUser(f);
        }
        c.arrange();
        EXPECT_EQ(askedAsAUser(bundle, dpkg.path()), c.expected);
        fs::permissions(folder, fs::perms(0755));
        fs::permissions(bundle, fs::perms(0755));
    }
    // A root-owned folder where packages put applications is the package manager's, even
    // for root, who may write it.
    for (const auto& e : fs::directory_iterator("/usr/lib")) {
        struct stat st {};
        if (!e.is_directory() || e.is_symlink() || ::stat(e.path().c_str(), &st) != 0 ||
            st.st_uid != 0)
            continue;
        EXPECT_EQ(updatedBy(e.path(), dpkg.path()), UpdatedBy::packageManager) << e.path();
        break;
    }
}

}  // namespace
}  // namespace nimbal::Updater

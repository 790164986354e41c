/*
 * Replaces an installed folder with a staged one and can put the old one back, working through two
 * hidden sibling names derived from the bundle's path. Both the swap and the restore try a single
 * exchange first and turn to a pair of renames only when errno says the exchange is unsupported. A
 * restore needs the folder the last swap set aside, so the leftovers may be removed only once
 * going back is no longer wanted.
 */
#include "Updater/BundleSwap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nimbal::Updater {
namespace fs = std::filesystem;

namespace {

void (*stepHook)(int) = nullptr;

void step(int n) {
    if (stepHook) stepHook(n);
}

// Both paths must exist, since the kernel trades the two names instead of overwriting one. Returns
// 0, or -1 with errno set, which the callers read to choose between failing and falling back.
int exchange(const fs::path& a, const fs::path& b) {
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

// Flushes the folder's own entries, which is what makes a rename in it last through a power cut.
// Best effort: a failure here is not reported.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

fs::path sibling(const fs::path& bundle, const char* suffix) {
    const fs::path clean = bundle.lexically_normal();
    // A trailing slash leaves the normalized path without a filename, so name and parent are taken
    // one level up: "/opt/nimbal/" and "/opt/nimbal" both give "/opt/.nimbal.update".
    const fs::path leaf = clean.has_filename() ? clean.filename() : clean.parent_path().filename();
    const fs::path parent =
        clean.has_filename() ? clean.parent_path() : clean.parent_path().parent_path();
    return parent / ("." + leaf.string() + suffix);
}

}  // namespace

fs::path stagingFolderFor(const fs::path& bundle) {
    return sibling(bundle, ".update");
}

fs::path previousFolderFor(const fs::path& bundle) {
    return sibling(bundle, ".previous");
}

std::optional<std::string> swapInStagedBundle(const fs::path& bundle, const fs::path& staged) {
    const fs::path previous = previousFolderFor(bundle);
    std::error_code ec;
    step(0);
    // The name must be free before the old bundle moves there: rename cannot replace a folder that
    // still has contents.
    fs::remove_all(previous, ec);
    step(1);
    syncFolder(staged);
    step(2);
    if (exchange(staged, bundle) == 0) {
        step(3);
        // The old bundle now sits where the staged one was; give it its kept-aside name.
        if (::rename(staged.c_str(), previous.c_str()) != 0) fs::remove_all(staged, ec);
        step(4);
        syncFolder(bundle.parent_path());
        step(5);
        return std::nullopt;
    }
    // These three codes mean the kernel or filesystem lacks the exchange; with another one, such
    // as EACCES, the plain renames are not tried.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return "The update could not be put in place: " + std::string(std::strerror(errno)) + ".";
    // Without an atomic exchange: two renames, the old bundle first moved aside. A kill in
    // between leaves the old bundle whole under its kept-aside name.
    if (::rename(bundle.c_str(), previous.c_str()) != 0)
        return "The update could not be put in place: " + std::string(std::strerror(errno)) + ".";
    if (::rename(staged.c_str(), bundle.c_str()) != 0) {
        // Saved first, because the rename that rolls back may overwrite errno and the message
        // would then give the wrong reason.
        const int error = errno;
        ::rename(previous.c_str(), bundle.c_str());
        return "The update could not be put in place: " + std::string(std::strerror(error)) + ".";
    }
    syncFolder(bundle.parent_path());
    return std::nullopt;
}

std::optional<std::string> restorePreviousBundle(const fs::path& bundle) {
    const fs::path previous = previousFolderFor(bundle);
    if (!fs::is_directory(previous)) return std::string("no earlier version was kept");
    if (exchange(previous, bundle) == 0) {
        syncFolder(bundle.parent_path());
        return std::nullopt;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::strerror(errno);
    // Without an atomic exchange: the failed bundle aside first, as staging, then the kept one.
    const fs::path failed = stagingFolderFor(bundle);
    std::error_code ec;
    // Clears the staging name so the failed bundle can be moved there.
    fs::remove_all(failed, ec);
    if (::rename(bundle.c_str(), failed.c_str()) != 0) return std::strerror(errno);
    if (::rename(previous.c_str(), bundle.c_str()) != 0) {
        const int error = errno;
        ::rename(failed.c_str(), bundle.c_str());
        return std::strerror(error);
    }
    syncFolder(bundle.parent_path());
    return std::nullopt;
}

void setSwapStepHookForTesting(void (*hook)(int)) {
    stepHook = hook;
}

void removeLeftovers(const fs::path& bundle) {
    std::error_code ec;
    fs::remove_all(previousFolderFor(bundle), ec);
    fs::remove_all(stagingFolderFor(bundle), ec);
}

bool canReplaceBundle(const fs::path& bundle) {
    const fs::path clean = bundle.lexically_normal();
    return ::access(clean.c_str(), W_OK) == 0 && ::access(clean.parent_path().c_str(), W_OK) == 0;
}

}  // namespace nimbal::Updater

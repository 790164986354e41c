/*
 * Finds the user's home folder and login shell, asking the password database for the real user id
 * and ending in a fixed answer when nothing usable is found.
 */
#include "StudioShell/platform/UserAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace nimbal::UserAccount {

namespace {

// The strings in the returned entry point into `buffer`, so the caller owns it and must keep it
// until they are copied.
std::optional<struct passwd> passwordEntry(std::vector<char>& buffer) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no figure to give, hence the fixed size.
    buffer.resize(size > 0 ? static_cast<std::size_t>(size) : 16384);
    // An unknown user id is not an error to getpwuid_r: it returns 0 and leaves `result` null.
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || !result)
        return std::nullopt;
    return pw;
}

}  // namespace

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer;
    if (auto pw = passwordEntry(buffer); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string loginShell() {
    std::vector<char> buffer;
    if (auto pw = passwordEntry(buffer); pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
    return "/bin/sh";
}

}  // namespace nimbal::UserAccount

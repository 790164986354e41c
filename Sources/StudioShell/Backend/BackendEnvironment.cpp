/*
 * Finds the Node.js executable and builds the environment the backend host runs with. The forms
 * without inputs gather the real ones (process environment, main bundle, user account) and hand
 * them to the explicit forms, which hold the rules. A path is returned only after
 * `isExecutableFile` has accepted it, and nothing is kept between calls.
 */
#include "StudioShell/Backend/BackendEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "ShellProcess/ShellProcess.h"
#include "StudioShell/platform/UserAccount.h"

namespace nimbal::BackendEnvironment {
namespace fs = std::filesystem;

namespace {

// The regular-file test matters because a directory with search permission also passes
// access(X_OK). stat follows symbolic links, so a link to a binary counts.
bool isExecutableFile(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> lookup(const Environment& env, const std::string& name) {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

// Empty pieces are dropped: "/bin::/usr/bin:" gives "/bin" and "/usr/bin". In a PATH an empty
// entry means the current directory, so the host's PATH loses that meaning.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

std::optional<fs::path> bundled(const std::string& tool, const Bundle& bundle) {
    auto resources = bundle.resources();
    if (!resources) return std::nullopt;
    fs::path path = *resources / "bin" / tool;
    if (isExecutableFile(path)) return path;
    return std::nullopt;
}

std::optional<fs::path> bundled(const std::string& tool) {
    return bundled(tool, Bundle::main());
}

std::optional<fs::path> probeLoginShell(const std::string& shell, double timeoutSeconds) {
    auto output = ShellProcess::capture(shell, {"-lic", "command -v node"}, timeoutSeconds);
    if (!output) return std::nullopt;
    auto lines = split(*output, '\n');
    if (lines.empty()) return std::nullopt;
    // An interactive login shell may print greetings first, so only the last line is taken as the
    // answer.
    const std::string& last = lines.back();
    auto first = last.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    // With "  /opt/node " first is 2 and the last non-blank is 10, so 9 characters are kept.
    std::string path = last.substr(first, last.find_last_not_of(" \t") - first + 1);
    // `command -v` can also answer with an alias or a function name; requiring a leading slash
    // rejects those.
    if (path.front() != '/' || !isExecutableFile(path)) return std::nullopt;
    return fs::path(path);
}

std::optional<fs::path> findNode(const Environment& env, const Bundle& bundle,
                                 const NodeSearch& search) {
    if (auto node = bundled("node", bundle)) return node;
    // An unusable NIMBAL_NODE doesn't end the search; it falls through to the fixed paths. The
    // probe comes last because it has to run a shell.
    if (auto node = lookup(env, "NIMBAL_NODE"); node && isExecutableFile(*node))
        return fs::path(*node);
    for (const auto& path : search.fixedPaths)
        if (isExecutableFile(path)) return path;
    return probeLoginShell(search.loginShell, search.probeTimeoutSeconds);
}

std::optional<fs::path> findNode() {
    NodeSearch search;
    search.loginShell = UserAccount::loginShell();
    return findNode(processEnvironment(), Bundle::main(), search);
}

Environment hostEnvironment(Environment env, const Bundle& bundle, const std::string& home) {
    auto path = lookup(env, "PATH");
    // The default applies only when PATH is unset; an empty PATH yields no entries.
    std::vector<std::string> entries = split(path.value_or("/usr/bin:/bin:/usr/sbin:/sbin"), ':');
    std::vector<std::string> joined;
    // Where tools the user installed outside the package manager live; a login shell's
    // PATH may have them when the desktop's does not.
    for (const std::string& folder : {std::string("/usr/local/bin"), home + "/.local/bin"})
        if (std::find(entries.begin(), entries.end(), folder) == entries.end())
            joined.push_back(folder);
    joined.insert(joined.end(), entries.begin(), entries.end());
    std::string value;
    for (const auto& entry : joined) {
        if (!value.empty()) value += ':';
        value += entry;
    }
    env["PATH"] = value;

    // Presence is what counts, so a variable set to an empty string is kept.
    if (!env.count("LLAMA_SERVER"))
        if (auto llama = bundled("llama-server", bundle)) env["LLAMA_SERVER"] = llama->string();
    if (!env.count("NIMBAL_BUILD"))
        if (auto build = bundle.infoString("CFBundleVersion")) env["NIMBAL_BUILD"] = *build;
    // Unlike the two above, this replaces an inherited value.
    env.insert_or_assign("NIMBAL_GENERATING_LINES", std::string("1"));
    return env;
}

Environment hostEnvironment() {
    return hostEnvironment(processEnvironment(), Bundle::main(), UserAccount::homeFolder());
}

}  // namespace nimbal::BackendEnvironment

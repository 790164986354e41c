/*
 * Copies environ into a map, splitting at the first "=", so "A=b=c" gives "A" the value "b=c";
 * entries without "=" are skipped and the first of duplicate names stays.
 */
#include "StudioShell/platform/ProcessEnvironment.h"

#include <unistd.h>

namespace nimbal {

Environment processEnvironment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

}  // namespace nimbal

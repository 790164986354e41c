/*
 * Hands out one shared defaults store, created on the first call and kept for the life of the
 * process.
 */
#include "StudioShell/Bundle/StandardDefaults.h"

#include "GLibBase/MainThread.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/platform/XdgFolders.h"

namespace nimbal {

std::shared_ptr<DefaultsStore> standardDefaults() {
    assertMainThread();
    static const std::shared_ptr<DefaultsStore> store = [] {
        const std::string id = Bundle::applicationId();
        // An identifier that is not a valid domain gives way to the built-in one.
        return std::make_shared<DefaultsStore>(
            Xdg::configHome(), DefaultsStore::isValidDomain(id) ? id : kBuiltInBundleId);
    }();
    return store;
}

}  // namespace nimbal

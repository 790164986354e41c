/*
 * Takes a downloaded archive through three steps that must run in order: prepare checks and
 * unpacks it into a staging folder, install swaps the staged bundle in, and relaunch executes the
 * new program in this process. They share no state in memory; the staged path that prepare answers
 * is what install needs.
 */
#include "StudioShell/Updates/UpdateInstall.h"

#include <gio/gio.h>
#include <unistd.h>

#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/platform/SystemLog.h"
#include "Updater/ArchiveUnpack.h"
#include "Updater/BundleSwap.h"
#include "Updater/OpenArchive.h"
#include "Updater/Signature.h"

namespace nimbal::UpdateInstall {

namespace fs = std::filesystem;

Expected<fs::path, std::string> prepare(const fs::path& archive, const std::string& signature,
                                        const std::string& publicKey, const fs::path& bundle,
                                        const std::string& version) {
    // Opened once: what is unpacked is exactly what was checked.
    auto file = Updater::OpenArchive::open(archive);
    if (!file) return unexpected(std::string("The downloaded update could not be read."));
    // A value here is the reason for refusal. This has to precede the unpacking, so that no
    // unsigned content is written to disk.
    if (auto refused = Updater::verifyDescriptor(file->fd(), signature, publicKey))
        return unexpected(*refused);
    const fs::path staging = Updater::stagingFolderFor(bundle);
    std::error_code ec;
    // Clears what an interrupted attempt may have left, so old files cannot mix with the newly
    // unpacked ones.
    fs::remove_all(staging, ec);
    auto unpacked = Updater::unpackArchive(file->fd(), staging);
    if (!unpacked) return unexpected(unpacked.error());
    const fs::path staged = unpacked.value();
    // Signed, but it must also be what the feed offered: a whole bundle of that version.
    const Bundle candidate(staged);
    std::string refusal;
    // The comparison is exact text: "2.0" and "2.0.0" count as different versions.
    if (candidate.infoString("CFBundleVersion") != version)
        refusal = "The downloaded update is not the version the update feed offers.";
    else if (::access((staged / "nimbal").c_str(), X_OK) != 0)
        refusal = "The downloaded update is not a complete application.";
    if (!refusal.empty()) {
        fs::remove_all(staging, ec);
        return unexpected(refusal);
    }
    return staged;
}

std::optional<std::string> install(const fs::path& bundle, const fs::path& staged) {
    if (!fs::is_directory(staged)) return "The downloaded update is no longer there.";
    auto failed = Updater::swapInStagedBundle(bundle, staged);
    // Cleanup errors are ignored, so they cannot turn a completed swap into a failure. After a
    // refused swap the staged bundle is gone too, and another try has to begin with prepare.
    std::error_code ec;
    // The staging folder is empty now (or holds a refused swap's leftovers).
    fs::remove_all(Updater::stagingFolderFor(bundle), ec);
    return failed;
}

void relaunch(const fs::path& bundle) {
    const std::string executable = (bundle / "nimbal").string();
    // Our application name on the session bus must be free for the new process to take it.
    if (auto id = Bundle(bundle).identifier(); id && g_application_id_is_valid(id->c_str())) {
        // The bus lets only a name's owner release it. This call returns the connection shared by
        // the whole process, so a name taken through it can be given up here. The wait for the
        // reply is limited to two seconds, and a failure does not stop the relaunch.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ReleaseName", g_variant_new("(s)", id->c_str()), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }
    // The new program gets only its own path, not this process's arguments. A successful execv
    // keeps the process id and runs no destructors.
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    ::execv(argv[0], argv);
    SystemLog::write("the updated application could not be started: " + executable);
}

}  // namespace nimbal::UpdateInstall

/*
 * Keeps a JSON marker beside the bundle that counts the first start of a new version, and rolls
 * back when a later start finds that one counted but never finished. begin writes the marker with
 * zero starts, atLaunch raises it to one or restores the kept bundle, and end deletes it. After a
 * rollback a note takes the marker's place until takeNote consumes it. These files are the only
 * state, which is how it passes from one process to the next.
 */
#include "StudioShell/Updates/UpdateTrial.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "StudioShell/Bundle/Product.h"
#include "StudioShell/platform/AtomicWrite.h"
#include "StudioShell/platform/SystemLog.h"
#include "Updater/BundleSwap.h"

namespace nimbal::UpdateTrial {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path besideBundle(const fs::path& bundle, const char* suffix) {
    // The kept bundle's own name, with another ending: all three move together.
    const fs::path previous = Updater::previousFolderFor(bundle);
    std::string name = previous.filename().string();
    // Cuts nine characters, so it relies on the kept bundle's name ending in ".previous":
    // "A.previous" becomes "A", then "A.trial" or "A.restored".
    name.resize(name.size() - std::string(".previous").size());
    return previous.parent_path() / (name + suffix);
}

std::optional<json> readJson(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, broken or empty text gives a discarded value. That is no object,
    // so it is treated like a missing file.
    auto value = json::parse(text.str(), nullptr, false);
    if (!value.is_object()) return std::nullopt;
    return value;
}

json toJson(const Versions& v) {
    return {{"version", v.version}, {"displayVersion", v.displayVersion}};
}

Versions versionsOf(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_object()) return {};
    return {it->value("version", ""), it->value("displayVersion", "")};
}

void write(const fs::path& file, const json& value) {
    if (auto failed = writeAtomically(file, value.dump(2) + "\n", 0600))
        SystemLog::write("update trial: " + *failed);
}

// The trial's start is still running (a second launch while it has not loaded its page yet
// is no failure): the process it counted is alive and runs this bundle's executable.
bool stillRunning(const json& trial, const fs::path& bundle) {
    const int pid = trial.value("pid", 0);
    // Our own id cannot mean another running start: execv keeps the id, so a relaunched process
    // may find itself in the marker. Signal 0 only tests whether the process exists.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) != 0) return false;
    std::error_code ec;
    // The id may have been reused by an unrelated program, so the executable must match too. The
    // link in /proc holds a resolved path, hence the canonical form on the other side.
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == fs::weakly_canonical(bundle / "nimbal", ec);
}

}  // namespace

fs::path markerFor(const fs::path& bundle) {
    return besideBundle(bundle, ".trial");
}

fs::path noteFor(const fs::path& bundle) {
    return besideBundle(bundle, ".restored");
}

void begin(const fs::path& bundle, const Versions& installed, const Versions& previous) {
    write(markerFor(bundle),
          {{"installed", toJson(installed)}, {"previous", toJson(previous)}, {"starts", 0}});
}

std::optional<fs::path> atLaunch(const fs::path& bundle) {
    auto trial = readJson(markerFor(bundle));
    if (!trial) return std::nullopt;
    if (trial->value("starts", 0) == 0) {
        (*trial)["starts"] = 1;
        (*trial)["pid"] = ::getpid();
        // Saved before the start goes any further, so a crash from here on leaves a count of 1 for
        // the next launch to find.
        write(markerFor(bundle), *trial);
        return std::nullopt;
    }
    if (stillRunning(*trial, bundle)) return std::nullopt;
    const Restored restored{versionsOf(*trial, "installed"), versionsOf(*trial, "previous")};
    std::error_code ec;
    if (auto failed = Updater::restorePreviousBundle(bundle)) {
        // Nothing to go back to: this version stays, and is no longer on trial.
        SystemLog::write("update " + restored.failed.displayVersion +
                         " did not start, and could not be undone: " + *failed);
        // Without this, each later launch would try the same impossible rollback again.
        fs::remove(markerFor(bundle), ec);
        return std::nullopt;
    }
    SystemLog::write(restored.sentence());
    write(noteFor(bundle),
          {{"failed", toJson(restored.failed)}, {"restored", toJson(restored.restored)}});
    fs::remove(markerFor(bundle), ec);
    return bundle;
}

bool onTrial(const fs::path& bundle) {
    std::error_code ec;
    return fs::exists(markerFor(bundle), ec);
}

void end(const fs::path& bundle) {
    std::error_code ec;
    fs::remove(markerFor(bundle), ec);
}

std::string Restored::sentence() const {
    return Product::name() + " " + failed.displayVersion + " did not start properly, so version " +
           restored.displayVersion + " was restored.";
}

std::optional<Restored> takeNote(const fs::path& bundle) {
    auto note = readJson(noteFor(bundle));
    std::error_code ec;
    // Removed even when it could not be parsed, so a damaged note does not linger.
    fs::remove(noteFor(bundle), ec);
    if (!note) return std::nullopt;
    return Restored{versionsOf(*note, "failed"), versionsOf(*note, "restored")};
}

}  // namespace nimbal::UpdateTrial

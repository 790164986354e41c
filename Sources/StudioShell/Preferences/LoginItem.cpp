#include "StudioShell/Preferences/LoginItem.h"

#include <glib.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "GLibBase/MainThread.h"
#include "ShellPolicy/DesktopEntryExec.h"
#include "ShellPolicy/PlatformTexts.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"
#include "StudioShell/platform/AtomicWrite.h"
#include "StudioShell/platform/XdgFolders.h"

namespace nimbal {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

struct Entry {
    enum class Kind { absent, ours, foreign, broken };
    Kind kind = Kind::absent;
    std::string exec;
    bool hidden = false;
};

// Whether an Exec value runs a copy of this application: the program it names (looked up in
// PATH when it is a bare name), links resolved, sits in a bundle with this identifier. A
// copy that is gone, or a program of any other kind, is not one.
bool runsACopy(const std::string& exec, const std::string& id) {
    const auto arguments = DesktopEntryExec::arguments(exec);
    if (!arguments || arguments->empty()) return false;
    fs::path program = arguments->front();
    if (!program.is_absolute()) {
        if (program.has_parent_path()) return false;
        gchar* found = g_find_program_in_path(arguments->front().c_str());
        if (!found) return false;
        program = found;
        g_free(found);
    }
    std::error_code error;
    const fs::path real = fs::canonical(program, error);
    if (error || !isRegularFile(real)) return false;
    return Bundle(real.parent_path()).identifier() == id;
}

Entry readEntry(const fs::path& path, const std::string& id) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) return {};
    GKeyFile* file = g_key_file_new();
    Entry entry;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        entry.kind = Entry::Kind::broken;
    } else {
        // As it stands in the file: DesktopEntryExec reads its escapes.
        gchar* exec = g_key_file_get_value(file, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
        entry.exec = exec ? exec : "";
        g_free(exec);
        gchar* marker = g_key_file_get_string(file, kGroup, LoginItem::kMarkerKey, nullptr);
        // Ours by our mark, or, unmarked (the desktop's copy of the application's entry, say),
        // when it runs a copy of this application, this one or another.
        const bool ours = marker ? id == marker : runsACopy(entry.exec, id);
        entry.kind = ours ? Entry::Kind::ours : Entry::Kind::foreign;
        g_free(marker);
        entry.hidden = g_key_file_get_boolean(file, kGroup, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
    }
    g_key_file_free(file);
    return entry;
}

std::string notOurs(const fs::path& path) {
    return PlatformTexts::loginFailed(path.string() +
                                      " belongs to another program; remove it to let " +
                                      Product::name() + " manage it.");
}

std::string contents(const std::string& id, const std::string& exec) {
    GKeyFile* file = g_key_file_new();
    g_key_file_set_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE, "Application");
    g_key_file_set_string(file, kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, Product::name().c_str());
    // Already escaped for the file.
    g_key_file_set_value(file, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
    g_key_file_set_boolean(file, kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    g_key_file_set_string(file, kGroup, "X-GNOME-Autostart-enabled", "true");
    g_key_file_set_string(file, kGroup, LoginItem::kMarkerKey, id.c_str());
    gchar* data = g_key_file_to_data(file, nullptr, nullptr);
    std::string out = data ? data : "";
    g_free(data);
    g_key_file_free(file);
    return out;
}

}  // namespace

const char* LoginItem::name(State state) {
    switch (state) {
        case State::on:
            return "on";
        case State::off:
            return "off";
        case State::needsApproval:
            return "needsApproval";
        case State::unavailable:
            return "unavailable";
    }
    return "off";
}

std::optional<fs::path> LoginItem::file() {
    assertMainThread();
    const auto id = Bundle::main().identifier();
    // The identifier names a file: it must be one plain name.
    if (!id || id->empty() || id->find('/') != std::string::npos || *id == "." || *id == "..")
        return std::nullopt;
    return Xdg::configHome() / "autostart" / (*id + ".desktop");
}

std::optional<fs::path> LoginItem::executable() {
    assertMainThread();
    if (const char* image = std::getenv("APPIMAGE"); image && *image) {
        const fs::path path(image);
        if (path.is_absolute() && isRegularFile(path)) return path;
    }
    const fs::path bundled = Bundle::main().root() / "nimbal";
    if (isRegularFile(bundled)) return bundled;
    return std::nullopt;
}

LoginItem::State LoginItem::state() {
    assertMainThread();
    const auto path = file();
    const auto exe = executable();
    if (!path || !exe) return State::unavailable;
    const Entry entry = readEntry(*path, *Bundle::main().identifier());
    if (entry.kind != Entry::Kind::ours || entry.hidden) return State::off;
    // An entry left by this bundle at another place does not start this one, and none
    // starts a copy at a path no entry can hold.
    if (!DesktopEntryExec::value(exe->string())) return State::off;
    const auto arguments = DesktopEntryExec::arguments(entry.exec);
    return arguments == std::vector<std::string>{exe->string()} ? State::on : State::off;
}

std::optional<std::string> LoginItem::set(bool on) {
    assertMainThread();
    const auto path = file();
    const auto exe = executable();
    if (!path || !exe) return "Open at login needs " + Product::name() + " installed as an app.";
    const std::string id = *Bundle::main().identifier();
    const Entry entry = readEntry(*path, id);
    if (entry.kind == Entry::Kind::foreign || entry.kind == Entry::Kind::broken)
        return notOurs(*path);

    std::error_code error;
    if (!on) {
        if (entry.kind == Entry::Kind::absent) return std::nullopt;
        if (!fs::remove(*path, error) && error)
            return PlatformTexts::loginFailed(path->string() + ": " + error.message() + ".");
        return std::nullopt;
    }
    const auto exec = DesktopEntryExec::value(exe->string());
    if (!exec) return DesktopEntryExec::message(exec.error(), Product::name());
    fs::create_directories(path->parent_path(), error);
    if (error)
        return PlatformTexts::loginFailed(path->parent_path().string() + ": " + error.message() +
                                          ".");
    if (auto failed = writeAtomically(*path, contents(id, exec.value())))
        return PlatformTexts::loginFailed(*failed);
    return std::nullopt;
}

}  // namespace nimbal

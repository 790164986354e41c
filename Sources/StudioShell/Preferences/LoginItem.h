#pragma once
// Open at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<bundle id>.desktop,
// whose Exec runs this bundle's executable (or the AppImage it runs from). The entry is
// recognised as ours by a key of its own, or, without that key, when it runs a copy of this
// application (a bundle with this identifier, wherever it is). An entry of ours that starts
// another copy (an earlier build's, say) reads as off, and turning the setting on rewrites it
// for this copy, off removes it. An entry under that name that another program wrote, or that
// cannot be read, is reported rather than overwritten or removed.
// Main thread only.
#include <filesystem>
#include <optional>
#include <string>

namespace nimbal {

class LoginItem {
public:
    // Named after the strings the page receives.
    enum class State { on, off, needsApproval, unavailable };
    static const char* name(State state);

    // Read anew on every call: the user may change the entry from the desktop's settings.
    static State state();
    // Absent on success, else the sentence for the user.
    static std::optional<std::string> set(bool on);

    // The entry's file, or absent without a bundle identifier.
    static std::optional<std::filesystem::path> file();
    // What the entry runs: $APPIMAGE when it names a file, else the bundle's executable;
    // absent when the program does not run from a bundle.
    static std::optional<std::filesystem::path> executable();
    // The key that marks an entry as written by this application.
    static constexpr const char* kMarkerKey = "X-Nimbal-Bundle";
};

}  // namespace nimbal

#pragma once
// The Exec value of a desktop entry that runs one program with no arguments, written and
// read back by the freedesktop rules: an argument that holds a reserved character goes in
// double quotes, with `"`, `` ` ``, `$` and `\` escaped by a backslash inside them; a literal
// `%` is `%%`; then the file format's string escapes (`\\`, `\s`, `\n`, `\t`, `\r`) apply.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ShellPolicy/Expected.h"

namespace nimbal::DesktopEntryExec {

// Paths no entry can carry: its values are UTF-8 and hold no control characters.
enum class Problem { notUtf8, controlCharacter };

// The value, as it stands after "Exec=" in the file, that runs `program`.
Expected<std::string, Problem> value(std::string_view program);

// The arguments a value (as it stands in the file) runs; absent for one that breaks the rules
// (an unknown escape, an unclosed quote, a reserved character outside quotes) or holds a
// field code other than `%%`, which an entry that runs one program never has.
std::optional<std::vector<std::string>> arguments(std::string_view value);

// Why open at login cannot start `app` from where it is.
std::string message(Problem problem, const std::string& app);

}  // namespace nimbal::DesktopEntryExec

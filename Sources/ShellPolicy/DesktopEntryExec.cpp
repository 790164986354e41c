/*
 * Writes a program path as an Exec value and splits such a value back into arguments. Two layers
 * of escaping are at work: command line quoting inside, the file's string escapes outside. value
 * applies the inner one first and arguments undoes the outer one first, so a path that value
 * accepts comes back as a single, unchanged argument.
 */
#include "ShellPolicy/DesktopEntryExec.h"

#include "ShellPolicy/Text.h"

namespace nimbal::DesktopEntryExec {

namespace {

bool isReserved(char c) {
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

bool isControl(char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would count
    // as below 0x20 without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool escapedInQuotes(char c) {
    return c == '"' || c == '`' || c == '$' || c == '\\';
}

// The file format's string escapes undone; absent for an escape it does not know.
std::optional<std::string> unescapedString(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i >= value.size()) return std::nullopt;
        switch (value[i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace

Expected<std::string, Problem> value(std::string_view program) {
    if (!Text::isValidUtf8(program)) return unexpected(Problem::notUtf8);
    // An empty argument has to be written as a pair of quotes, or it would vanish when the line is
    // split.
    bool quoted = program.empty();
    for (char c : program) {
        if (isControl(c)) return unexpected(Problem::controlCharacter);
        if (isReserved(c)) quoted = true;
    }
    std::string argument = quoted ? "\"" : "";
    for (char c : program) {
        if (quoted && escapedInQuotes(c)) argument += '\\';
        if (c == '%') argument += '%';
        argument += c;
    }
    if (quoted) argument += '"';
    // The string escapes: only the backslash can occur here, as a quoted argument starts
    // with its quote and nothing else holds a space or a control character.
    std::string out;
    // This doubles the backslashes the quoting added: /a$b is "/a\$b" after quoting and "/a\\$b"
    // in the file, and a backslash in the path itself ends up as four.
    for (char c : argument) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

std::optional<std::vector<std::string>> arguments(std::string_view value) {
    const auto line = unescapedString(value);
    if (!line) return std::nullopt;
    std::vector<std::string> out;
    std::optional<std::string> current;
    bool inQuotes = false;
    for (std::size_t i = 0; i < line->size(); ++i) {
        const char c = (*line)[i];
        // Tested ahead of the quote state, so %% means a percent sign inside and outside quotes
        // alike. A percent sign at the end, or a field code such as %f, rejects the whole value.
        if (c == '%') {
            if (i + 1 >= line->size() || (*line)[i + 1] != '%') return std::nullopt;
            current = current.value_or("") + '%';
            ++i;
        } else if (inQuotes) {
            if (c == '"') {
                inQuotes = false;
            } else if (c == '\\') {
                if (i + 1 >= line->size() || !escapedInQuotes((*line)[i + 1])) return std::nullopt;
                *current += (*line)[++i];
            } else {
                *current += c;
            }
        } else if (c == ' ' || c == '\t') {
            // The exchange leaves current absent, so a run of blanks adds no empty arguments.
            if (current) out.push_back(*std::exchange(current, std::nullopt));
        } else if (c == '"') {
            inQuotes = true;
            // Absent means no argument has begun, which differs from an empty one: "" yields an
            // empty argument, and a"b c" yields the single argument ab c. The branches for quoted
            // text dereference current and rely on this.
            if (!current) current.emplace();
        } else if (isReserved(c)) {
            return std::nullopt;
        } else {
            current = current.value_or("") + c;
        }
    }
    if (inQuotes) return std::nullopt;
    if (current) out.push_back(*current);
    return out;
}

std::string message(Problem problem, const std::string& app) {
    const char* why = problem == Problem::notUtf8 ? "is not valid UTF-8"
                                                  : "holds a control character (such as a line "
                                                    "break)";
    return "The desktop cannot start " + app + " from a folder whose path " + why + ". Move " +
           app + " to another folder.";
}

}  // namespace nimbal::DesktopEntryExec

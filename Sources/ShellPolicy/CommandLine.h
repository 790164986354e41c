#pragma once
// What the command line asks of the executable. The studio itself takes no arguments; the
// two a user may try first, --help and --version, answer and exit; --quit (the desktop entry's
// Quit action) asks the running instance to quit; anything else is refused rather than
// silently ignored.
#include <string>
#include <string_view>
#include <vector>

namespace nimbal::CommandLine {

struct Request {
    enum class Kind { run, help, version, quit, refuse };
    Kind kind = Kind::run;
    // For `refuse`: the first argument that was not taken.
    std::string argument;
    bool operator==(const Request&) const = default;
};

// `arguments` are those after the program's name. Only one of --help, --version or --quit,
// alone, is taken.
Request read(const std::vector<std::string>& arguments);

// The usage text, ending in a newline.
std::string usage();

// "Nimbal 1.4 (2026.3)": the product's name, the version users see and the build number,
// the build left out when it is empty or the same as the version.
std::string versionLine(std::string_view name, std::string_view shortVersion,
                        std::string_view build);

// What the process prints and its exit status, for every request but `run` and `quit`.
struct Answer {
    std::string out;
    std::string err;
    int status = 0;
    bool operator==(const Answer&) const = default;
};
Answer answer(const Request& request, std::string_view versionLine);

}  // namespace nimbal::CommandLine

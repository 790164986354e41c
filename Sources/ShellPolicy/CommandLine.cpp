/*
 * Sorts the command line into a request, and turns a request into the text to print and an exit
 * status, leaving the printing and exiting to the caller. A refusal carries the offending
 * argument, which ends up in the error text above the usage, with status 2.
 */
#include "ShellPolicy/CommandLine.h"

namespace nimbal::CommandLine {

Request read(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return {};
    const std::string& first = arguments.front();
    if (arguments.size() == 1) {
        if (first == "--help") return {Request::Kind::help, {}};
        if (first == "--version") return {Request::Kind::version, {}};
        if (first == "--quit") return {Request::Kind::quit, {}};
    }
    // A known flag in front means further arguments follow it, so the second is the one to blame:
    // --help --quit refuses --quit, while --foo --help refuses --foo.
    const bool firstTaken = first == "--help" || first == "--version" || first == "--quit";
    return {Request::Kind::refuse, firstTaken ? arguments[1] : first};
}

std::string usage() {
    return "Usage: nimbal [--help | --version | --quit]\n"
           "Opens the studio window, or brings the open one forward.\n"
           "\n"
           "  --help     show this text and exit\n"
           "  --version  show the version and exit\n"
           "  --quit     quit the running studio and exit\n";
}

std::string versionLine(std::string_view name, std::string_view shortVersion,
                        std::string_view build) {
    std::string line(name);
    const std::string_view version = shortVersion.empty() ? build : shortVersion;
    if (!version.empty()) line += " " + std::string(version);
    // Without a short version the build already stands as the version, so it is not repeated in
    // brackets.
    if (!shortVersion.empty() && !build.empty() && build != shortVersion)
        line += " (" + std::string(build) + ")";
    return line + "\n";
}

Answer answer(const Request& request, std::string_view versionLine) {
    switch (request.kind) {
        case Request::Kind::help:
            return {usage(), {}, 0};
        case Request::Kind::version:
            return {std::string(versionLine), {}, 0};
        case Request::Kind::refuse:
            return {{}, "nimbal: unknown argument '" + request.argument + "'\n" + usage(), 2};
        case Request::Kind::run:
        case Request::Kind::quit:
            break;
    }
    return {};
}

}  // namespace nimbal::CommandLine

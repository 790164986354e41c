/*
 * Parses the arguments, and either returns nothing so that startup continues, or prints the
 * answer's two texts and returns its exit status. Parsing and wording come from CommandLine; only
 * the version line needs the bundle.
 */
#include "StudioShell/App/CommandLineAnswer.h"

#include <cstdio>
#include <string>
#include <vector>

#include "ShellPolicy/CommandLine.h"
#include "StudioShell/Bundle/Bundle.h"
#include "StudioShell/Bundle/Product.h"

namespace nimbal {

std::optional<int> answerCommandLine(int argc, char** argv) {
    // Skips the program name: argc 3 yields argv[1] and argv[2], while argc 0 yields an empty list
    // instead of a reversed range.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto request = CommandLine::read(arguments);
    // --quit goes on to the delegate, which asks the running instance.
    if (request.kind == CommandLine::Request::Kind::run ||
        request.kind == CommandLine::Request::Kind::quit)
        return std::nullopt;
    std::string version;
    if (request.kind == CommandLine::Request::Kind::version) {
        const Bundle& bundle = Bundle::main();
        version = CommandLine::versionLine(
            Product::name(), bundle.infoString("CFBundleShortVersionString").value_or(""),
            bundle.infoString("CFBundleVersion").value_or(""));
    }
    const auto answer = CommandLine::answer(request, version);
    std::fputs(answer.out.c_str(), stdout);
    std::fputs(answer.err.c_str(), stderr);
    std::fflush(stdout);
    return answer.status;
}

}  // namespace nimbal

#include "Updater/UpdateAddress.h"

#include <arpa/inet.h>

#include <string>

#include "ShellPolicy/WebAddress.h"

namespace nimbal::Updater {

namespace {

bool isLoopbackLiteral(const std::string& host) {
    if (host == "[::1]") return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

bool isAllowedUpdateAddress(std::string_view address) {
    // User information and backslashes are read differently by different URL parsers; an
    // update address never needs them, so they are refused rather than interpreted.
    for (char c : address)
        if (c == '@' || c == '\\' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    const auto parsed = WebAddress::parse(address);
    if (!parsed || !parsed->host || parsed->host->empty()) return false;
    if (parsed->scheme == "https") return true;
    return parsed->scheme == "http" && isLoopbackLiteral(*parsed->host);
}

std::string feedSignatureAddress(std::string_view feedAddress) {
    const auto end = feedAddress.find_first_of("?#");
    std::string out(feedAddress.substr(0, end));
    out += ".sig";
    if (end != std::string_view::npos) out += feedAddress.substr(end);
    return out;
}

}  // namespace nimbal::Updater

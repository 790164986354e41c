#pragma once
// The parts of an address the page confinement looks at: scheme, host and explicit port.
//
// The authority is split the way a browser's URL parser splits it, so the host is the one
// the web engine would connect to: it ends at "/", "?", "#" (and "\" for the special schemes
// such as http), everything up to the last "@" is user information, and a ":" outside IPv6
// brackets starts the port. Nothing is normalised: the scheme and host keep their case and
// spelling, so callers that compare them exactly only ever err towards "not ours". Addresses
// a browser would first clean up (spaces or controls at the ends, tabs and line breaks
// anywhere) or reject (an empty host, a port with non-digits or above 65535) do not parse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbal {

struct WebAddress {
    // Empty when the text has no scheme.
    std::string scheme;
    // Absent when the address has no authority (e.g. "about:blank", "mailto:a@b").
    std::optional<std::string> host;
    // Absent when the address gives no port (or an empty one, as in "http://h:/").
    std::optional<std::int64_t> port;

    static std::optional<WebAddress> parse(std::string_view text);

    bool operator==(const WebAddress&) const = default;
};

}  // namespace nimbal

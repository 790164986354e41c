#pragma once
// What keeps the page on this computer: the content rule lists that block every load but
// loopback and in-page ones, which addresses count as the application's own, and whether a
// file drag is recent enough to trust.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbal::PagePolicy {

// Identifiers the compiled lists are stored under.
inline constexpr std::string_view launchRulesIdentifier = "studio-loopback-only";
inline constexpr std::string_view appPortRulesIdentifier = "studio-app-port";

// The launch list: blocks everything but http on 127.0.0.1 or localhost on any port, data:,
// blob: and about:. Every host rule ends at the host and port (then only the end, "/", "?" or
// "#"), so a host written as user information ("http://127.0.0.1:1@elsewhere/") is blocked.
const std::string& launchRules();
// The list narrowed to the application's origin, http://127.0.0.1:<port>; a port outside
// 1-65535 blocks loopback entirely.
std::string contentRules(std::int64_t appPort);

// Whether the address is the application page: exactly "http", host exactly "127.0.0.1" (no
// other name, "localhost" included), and an explicit port equal to `appPort`.
bool isAppPage(const std::optional<std::string>& url, std::optional<std::int64_t> appPort);

// The navigation test: in-page schemes (about, data, blob) pass; otherwise exactly "http" on
// "127.0.0.1" whose port equals the backend's, where an address without a port matches only
// while the backend has none.
bool isAppURL(std::string_view url, std::optional<std::int64_t> backendPort);

// The origin of what listens on `port` of this computer, "http://127.0.0.1:<port>": the one
// host isAppPage and isAppURL take.
std::string loopbackOrigin(std::int64_t port);

// The scheme of an address, empty when it has none.
std::string schemeOf(std::string_view url);

// Whether a scheme is one the desktop's default handler may open (http, https, mailto).
bool opensExternally(std::string_view scheme);

// True when a drag entered no longer than `within` seconds before `now` (and not after it).
bool dragIsFresh(std::optional<std::chrono::system_clock::time_point> lastDragAt,
                 std::chrono::system_clock::time_point now, double within);

}  // namespace nimbal::PagePolicy

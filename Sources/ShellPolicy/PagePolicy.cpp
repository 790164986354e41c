#include "ShellPolicy/PagePolicy.h"

#include <algorithm>
#include <array>
#include <vector>

#include "ShellPolicy/WebAddress.h"

namespace nimbal::PagePolicy {
namespace {

constexpr std::array<std::string_view, 3> inPageSchemes{"about", "data", "blob"};
constexpr std::array<std::string_view, 3> externalSchemes{"http", "https", "mailto"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The expressions below are written as they appear inside the JSON text, backslashes doubled.
std::string ruleList(const std::vector<std::string>& allowFilters) {
    std::string text =
        "[\n  {\"trigger\": {\"url-filter\": \".*\"}, \"action\": {\"type\": \"block\"}}";
    for (const auto& filter : allowFilters)
        text += ",\n  {\"trigger\": {\"url-filter\": \"" + filter +
                "\"}, \"action\": {\"type\": \"ignore-previous-rules\"}}";
    return text + "\n]";
}

const std::vector<std::string> inPageFilters{"^data:", "^blob:", "^about:"};

// What may follow a host and its port: the end, or a path, query or fragment. Anything else
// (an "@" above all) would make the written host user information and send the load elsewhere.
constexpr std::string_view authorityEnd = "([/?#].*)?$";

// The application's one host. "localhost" is another host: it resolves to ::1 first, where
// any local program may listen on the same port number.
constexpr std::string_view appHost = "127.0.0.1";

bool isAppOrigin(const std::optional<WebAddress>& address, std::optional<std::int64_t> port) {
    return address && address->scheme == "http" && address->host == appHost &&
           address->port == port;
}

}  // namespace

const std::string& launchRules() {
    static const std::string rules = [] {
        const std::string end(authorityEnd);
        std::vector<std::string> filters{"^http://127\\\\.0\\\\.0\\\\.1(:[0-9]+)?" + end,
                                         "^http://localhost(:[0-9]+)?" + end};
        filters.insert(filters.end(), inPageFilters.begin(), inPageFilters.end());
        return ruleList(filters);
    }();
    return rules;
}

std::string contentRules(std::int64_t appPort) {
    std::vector<std::string> filters;
    if (appPort >= 1 && appPort <= 65535) {
        const std::string port = std::to_string(appPort);
        filters.push_back("^http://127\\\\.0\\\\.0\\\\.1:" + port + std::string(authorityEnd));
    }
    filters.insert(filters.end(), inPageFilters.begin(), inPageFilters.end());
    return ruleList(filters);
}

bool isAppPage(const std::optional<std::string>& url, std::optional<std::int64_t> appPort) {
    if (!url || !appPort) return false;
    return isAppOrigin(WebAddress::parse(*url), appPort);
}

bool isAppURL(std::string_view url, std::optional<std::int64_t> backendPort) {
    const auto address = WebAddress::parse(url);
    if (!address) return false;
    if (contains(inPageSchemes, address->scheme)) return true;
    return isAppOrigin(address, backendPort);
}

std::string loopbackOrigin(std::int64_t port) {
    return "http://" + std::string(appHost) + ":" + std::to_string(port);
}

std::string schemeOf(std::string_view url) {
    const auto address = WebAddress::parse(url);
    return address ? address->scheme : std::string();
}

bool opensExternally(std::string_view scheme) {
    return contains(externalSchemes, scheme);
}

bool dragIsFresh(std::optional<std::chrono::system_clock::time_point> lastDragAt,
                 std::chrono::system_clock::time_point now, double within) {
    if (!lastDragAt) return false;
    const double elapsed = std::chrono::duration<double>(now - *lastDragAt).count();
    return elapsed >= 0 && elapsed <= within;
}

}  // namespace nimbal::PagePolicy

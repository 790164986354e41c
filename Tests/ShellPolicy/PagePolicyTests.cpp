#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "ShellPolicy/PagePolicy.h"

using namespace nimbal;
using namespace std::chrono_literals;

namespace {

// Applies a rule list the way the web engine does: rules in order, a later match wins.
bool blocks(const std::string& rules, const std::string& url) {
    bool blocked = false;
    for (const auto& rule : nlohmann::json::parse(rules)) {
        const std::regex filter(rule.at("trigger").at("url-filter").get<std::string>());
        if (!std::regex_search(url, filter)) continue;
        blocked = rule.at("action").at("type") == "block";
    }
    return blocked;
}

std::vector<std::string> filters(const std::string& rules) {
    std::vector<std::string> out;
    for (const auto& rule : nlohmann::json::parse(rules))
        out.push_back(rule.at("trigger").at("url-filter").get<std::string>());
    return out;
}

}  // namespace

TEST(PagePolicy, LaunchRulesAreTheFixedText) {
    const std::string expected = R"json([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^http://127\\.0\\.0\\.1(:[0-9]+)?([/?#].*)?$"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^http://localhost(:[0-9]+)?([/?#].*)?$"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])json";
    EXPECT_EQ(PagePolicy::launchRules(), expected);
    EXPECT_EQ(PagePolicy::launchRulesIdentifier, "studio-loopback-only");
    EXPECT_EQ(PagePolicy::appPortRulesIdentifier, "studio-app-port");
}

TEST(PagePolicy, ContentRulesForValidPortsNameThePort) {
    EXPECT_EQ(PagePolicy::contentRules(8080), R"json([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^http://127\\.0\\.0\\.1:8080([/?#].*)?$"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])json");
    struct Case {
        std::int64_t port;
        std::vector<std::string> filters;
    } cases[] = {
        {1, {".*", "^http://127\\.0\\.0\\.1:1([/?#].*)?$", "^data:", "^blob:", "^about:"}},
        {65535, {".*", "^http://127\\.0\\.0\\.1:65535([/?#].*)?$", "^data:", "^blob:", "^about:"}},
        {65536, {".*", "^data:", "^blob:", "^about:"}},
        {0, {".*", "^data:", "^blob:", "^about:"}},
        {-1, {".*", "^data:", "^blob:", "^about:"}},
        {-8080, {".*", "^data:", "^blob:", "^about:"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filters(PagePolicy::contentRules(c.port)), c.filters) << c.port;
}

TEST(PagePolicy, RuleListsAdmitOnlyLoopbackAndInPageLoads) {
    const std::string launch = PagePolicy::launchRules();
    const std::string narrowed = PagePolicy::contentRules(8080);
    const std::string none = PagePolicy::contentRules(0);
    struct Case {
        std::string url;
        bool launchBlocks, narrowedBlocks, noPortBlocks;
    } cases[] = {
        {"http://127.0.0.1:8080/app.js", false, false, true},
        {"http://localhost:8080/", false, true, true},
        {"http://localhost/", false, true, true},
        {"http://127.0.0.1:8080", false, false, true},
        {"http://127.0.0.1:8080?q=1", false, false, true},
        {"http://127.0.0.1:8080#top", false, false, true},
        {"http://127.0.0.1", false, true, true},
        // A loopback host and port written as user information of another host.
        {"http://127.0.0.1:8080@127.0.0.2:9/", true, true, true},
        {"http://127.0.0.1:1@127.0.0.2/", true, true, true},
        {"http://127.0.0.1@127.0.0.2/", true, true, true},
        {"http://localhost:8080@127.0.0.2:9/", true, true, true},
        {"http://localhost@evil.com/", true, true, true},
        {"http://[::1]:8080/", true, true, true},
        {"http://127.0.0.1:9090/", false, true, true},
        {"http://127.0.0.1:80801/", false, true, true},
        {"http://127.0.0.1:808/", false, true, true},
        {"http://127.0.0.1/", false, true, true},
        {"http://127.0.0.10:8080/", true, true, true},
        {"http://127.0.0.1.evil.com/", true, true, true},
        {"http://127a0b0c1:8080/", true, true, true},
        {"http://localhost.evil.com:8080/", true, true, true},
        {"https://127.0.0.1:8080/", true, true, true},
        {"https://example.com/", true, true, true},
        {"ws://127.0.0.1:8080/", true, true, true},
        {"data:text/plain,hi", false, false, false},
        {"blob:http://127.0.0.1:8080/1234", false, false, false},
        {"about:blank", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blocks(launch, c.url), c.launchBlocks) << c.url;
        EXPECT_EQ(blocks(narrowed, c.url), c.narrowedBlocks) << c.url;
        EXPECT_EQ(blocks(none, c.url), c.noPortBlocks) << c.url;
    }
}

TEST(PagePolicy, IsAppPageNeedsHttpLoopbackAndTheExplicitPort) {
    struct Case {
        std::optional<std::string> url;
        std::optional<std::int64_t> port;
        bool expected;
    } cases[] = {
        {"http://127.0.0.1:8080/", 8080, true},
        {"http://127.0.0.1:8080/index.html?x=1#top", 8080, true},
        {"http://localhost:8080/index.html?x=1#top", 8080, false},
        {"http://127.0.0.1:8080", 8080, true},
        {"http://user@127.0.0.1:8080/", 8080, true},
        {"http://127.0.0.1:08080/", 8080, true},
        {std::nullopt, 8080, false},
        {"http://127.0.0.1:8080/", std::nullopt, false},
        {"http://127.0.0.1/", 80, false},
        {"http://127.0.0.1/", 8080, false},
        {"http://127.0.0.1:/", 8080, false},
        {"http://127.0.0.1:8081/", 8080, false},
        {"HTTP://127.0.0.1:8080/", 8080, false},
        {"Http://localhost:8080/", 8080, false},
        {"https://127.0.0.1:8080/", 8080, false},
        {"http://LOCALHOST:8080/", 8080, false},
        {"http://example.com:8080/", 8080, false},
        {"http://127.0.0.2:8080/", 8080, false},
        {"http://[::1]:8080/", 8080, false},
        // The engine would go to the host after the last "@" or before a backslash.
        {"http://127.0.0.1:8080@evil.com/", 8080, false},
        {"http://127.0.0.1:8080@evil.com:8080/", 8080, false},
        {"http://localhost:8080@127.0.0.1@evil.com:8080/", 8080, false},
        {"http://evil.com\\@127.0.0.1:8080/", 8080, false},
        {"http://evil.com#@127.0.0.1:8080/", 8080, false},
        {"http://evil.com?@127.0.0.1:8080/", 8080, false},
        // Text the engine would rewrite or refuse before loading.
        {"http://127.0.0.1:80\t80/", 8080, false},
        {" http://127.0.0.1:8080/", 8080, false},
        {"http://127.0.0.1:8080x/", 8080, false},
        {"http://127.0.0.1:8080:8080/", 8080, false},
        {"http://127.0.0.1:65536/", 65536, false},
        {"", 8080, false},
        {"127.0.0.1:8080", 8080, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PagePolicy::isAppPage(c.url, c.port), c.expected)
            << c.url.value_or("(absent)") << " on " << c.port.value_or(-1);
}

TEST(PagePolicy, IsAppURLAdmitsInPageSchemesAndTheBackendPort) {
    struct Case {
        std::string url;
        std::optional<std::int64_t> backendPort;
        bool expected;
    } cases[] = {
        {"about:blank", 8080, true},
        {"data:text/html,<p>a b</p>", 8080, true},
        {"blob:http://127.0.0.1:8080/uuid", std::nullopt, true},
        {"http://127.0.0.1:8080/", 8080, true},
        {"http://localhost:8080/x", 8080, false},
        {"http://localhost/", std::nullopt, false},
        {"http://[::1]:8080/", 8080, false},
        {"http://127.0.0.1:8080@127.0.0.2:8080/", 8080, false},
        {"http://127.0.0.1/", std::nullopt, true},  // no port on either side
        {"http://127.0.0.1/", 8080, false},
        {"http://127.0.0.1:8080/", std::nullopt, false},
        {"http://127.0.0.1:9090/", 8080, false},
        {"https://127.0.0.1:8080/", 8080, false},
        {"http://example.com:8080/", 8080, false},
        {"http://127.0.0.1:8080@example.com/", 8080, false},
        {"About:blank", 8080, false},
        {"file:///etc/passwd", 8080, false},
        {"ftp://127.0.0.1:8080/", 8080, false},
        {"mailto:someone@example.com", 8080, false},
        {"", std::nullopt, false},
        {"/relative/path", std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PagePolicy::isAppURL(c.url, c.backendPort), c.expected)
            << c.url << " with backend port " << c.backendPort.value_or(-1);
}

TEST(PagePolicy, LoopbackAddressIsTheAppsOriginWithItsSessionEscaped) {
    struct Case {
        std::int64_t port;
        std::string path;
        std::optional<std::string> session;
        std::string expected;
    } cases[] = {
        {8080, "/", std::nullopt, "http://127.0.0.1:8080/"},
        {8080, "/", "0f3a", "http://127.0.0.1:8080/?session=0f3a"},
        {65535, "/api/state", std::nullopt, "http://127.0.0.1:65535/api/state"},
        {8080, "/", "A-z.0_9~", "http://127.0.0.1:8080/?session=A-z.0_9~"},
        // What would end the item, start another or leave the query is escaped.
        {8080, "/", "a&b=c#d e/+?%",
         "http://127.0.0.1:8080/?session=a%26b%3Dc%23d%20e%2F%2B%3F%25"},
        {8080, "/", "\xc3\xa9", "http://127.0.0.1:8080/?session=%C3%A9"},
        {8080, "/", "", "http://127.0.0.1:8080/?session="},
        {8080, "/x?y=1", "s", "http://127.0.0.1:8080/x?y=1&session=s"},
    };
    for (const auto& c : cases) {
        const auto address = PagePolicy::loopbackAddress(c.port, c.path, c.session);
        EXPECT_EQ(address, c.expected) << c.path << " " << c.session.value_or("(none)");
        // The page loaded from it is the application's own on that port.
        EXPECT_TRUE(PagePolicy::isAppURL(address, c.port)) << address;
        EXPECT_TRUE(PagePolicy::isAppPage(address, c.port)) << address;
        EXPECT_FALSE(PagePolicy::isAppURL(address, c.port + 1)) << address;
    }
}

TEST(PagePolicy, SchemesAndWhichOpenExternally) {
    struct Case {
        std::string url, scheme;
        bool external;
    } cases[] = {
        {"https://example.com/", "https", true},
        {"http://example.com/", "http", true},
        {"mailto:a@example.com", "mailto", true},
        {"HTTPS://example.com/", "HTTPS", false},
        {"file:///tmp/x", "file", false},
        {"ftp://example.com/", "ftp", false},
        {"javascript:alert(1)", "javascript", false},
        {"no-scheme-here", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PagePolicy::schemeOf(c.url), c.scheme) << c.url;
        EXPECT_EQ(PagePolicy::opensExternally(PagePolicy::schemeOf(c.url)), c.external) << c.url;
    }
}

TEST(PagePolicy, DragIsFreshWithinTheWindowAndNeverFromTheFuture) {
    const auto now = std::chrono::system_clock::now();
    struct Case {
        std::optional<std::chrono::system_clock::time_point> lastDragAt;
        double within;
        bool expected;
    } cases[] = {
        {now, 5, true},           {now - 5s, 5, true},   {now - 2500ms, 5, true},
        {now - 5001ms, 5, false}, {now + 1ms, 5, false}, {std::nullopt, 5, false},
        {now, 0, true},           {now - 1ms, 0, false},
    };
    for (const auto& c : cases) {
        const double ago =
            c.lastDragAt ? std::chrono::duration<double>(now - *c.lastDragAt).count() : -999;
        EXPECT_EQ(PagePolicy::dragIsFresh(c.lastDragAt, now, c.within), c.expected)
            << ago << " s ago within " << c.within;
    }
}

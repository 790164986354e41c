/*
 * Pins how address text is split into scheme, host and port, using one table and an exact
 * comparison. Two outcomes are easy to mix up: nullopt means the text was refused, while an
 * address with an empty scheme means that no scheme was recognised. Host and port are optional in
 * their own right.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/WebAddress.h"

using namespace nimbal;

namespace {
std::string describe(const std::optional<WebAddress>& a) {
    if (!a) return "(invalid)";
    return "{" + a->scheme + ", " + a->host.value_or("(no host)") + ", " +
           (a->port ? std::to_string(*a->port) : "(no port)") + "}";
}
}  // namespace

TEST(WebAddress, SplitsLikeABrowser) {
    using std::nullopt;
    struct Case {
        std::string text;
        std::optional<WebAddress> expected;
    } cases[] = {
        {"http://127.0.0.1:8080/x", WebAddress{"http", "127.0.0.1", 8080}},
        {"http://localhost", WebAddress{"http", "localhost", nullopt}},
        {"http://localhost:/", WebAddress{"http", "localhost", nullopt}},
        {"HTTP://Localhost:1/", WebAddress{"HTTP", "Localhost", 1}},
        {"http://u:p@h:1/", WebAddress{"http", "h", 1}},
        {"http://a@b@h:2?q", WebAddress{"http", "h", 2}},
        {"http://h:3#f@x", WebAddress{"http", "h", 3}},
        {"http://h:4\\@x", WebAddress{"http", "h", 4}},
        {"http:h:5/", WebAddress{"http", "h", 5}},  // special schemes need no slashes
        {"http:\\\\h:6/", WebAddress{"http", "h", 6}},
        {"http://[::1]:7/", WebAddress{"http", "[::1]", 7}},
        {"http://[::1]/", WebAddress{"http", "[::1]", nullopt}},
        {"foo://h\\@x:8/", WebAddress{"foo", "x", 8}},  // backslash only ends special ones
        {"file:///etc", WebAddress{"file", "", nullopt}},
        {"about:blank", WebAddress{"about", nullopt, nullopt}},
        {"mailto:a@b.c", WebAddress{"mailto", nullopt, nullopt}},
        {"blob:http://h:9/u", WebAddress{"blob", nullopt, nullopt}},
        {"data:text/plain,a b", WebAddress{"data", nullopt, nullopt}},
        {"//h:1/", WebAddress{"", nullopt, nullopt}},
        {"1http://h:1/", WebAddress{"", nullopt, nullopt}},
        {"", WebAddress{"", nullopt, nullopt}},
        {"http://h:65535/", WebAddress{"http", "h", 65535}},
        {"http://h:0/", WebAddress{"http", "h", 0}},
        {"http://h:65536/", nullopt},
        {"http://h:99999999999999999999999/", nullopt},
        {"http://h:-1/", nullopt},
        {"http://h:1:2/", nullopt},
        {"http://:1/", nullopt},
        {"http://", nullopt},
        {"http://h:1\n2/", nullopt},
        {"\thttp://h/", nullopt},
        {"http://h/ ", nullopt},
    };
    // A port must lie in 0 to 65535, and 65536 refuses the whole address. A colon with no digits
    // just means no port.
    for (const auto& c : cases) {
        const auto parsed = WebAddress::parse(c.text);
        EXPECT_TRUE(parsed == c.expected)
            << c.text << " gave " << describe(parsed) << ", expected " << describe(c.expected);
    }
}

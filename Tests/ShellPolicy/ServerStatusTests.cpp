/*
 * Decodes JSON texts into Status through decodeJsonText, which yields either a value or an error
 * with a reason. The tables cover accepted texts, members of a wrong type and texts that are not
 * one object. Of the members only listening is required; the others may be absent and then stay
 * empty.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/ServerStatus.h"

using namespace nimbal;
using ServerText::Status;

TEST(ServerStatus, DecodesValidTexts) {
    struct Case {
        const char* json;
        // Filled by position: listening, port, error, requests, url, enabled, localKey. Members
        // left off at the end are empty.
        Status expected;
    } cases[] = {
        {R"({"listening":false})", Status{false}},
        {R"({"listening":true,"port":8080,"error":null,"requests":3,"url":"http://127.0.0.1:8080/v1",
             "enabled":true,"localKey":"k-1"})",
         Status{true, 8080, std::nullopt, 3, "http://127.0.0.1:8080/v1", true, "k-1"}},
        // A whole number written with a fraction or exponent is still an integer.
        {R"({"listening":true,"port":8080.0,"requests":1e3})",
         Status{true, 8080, std::nullopt, 1000}},
        {R"({"listening":false,"error":"port in use","enabled":false})",
         Status{false, std::nullopt, "port in use", std::nullopt, std::nullopt, false}},
        // Unknown members and nulls are ignored.
        {R"({"models":[1,2],"listening":true,"port":null,"Port":"x","localKey":null})",
         Status{true}},
        {R"({"listening":true,"requests":9223372036854775807})",
         Status{true, std::nullopt, std::nullopt, INT64_MAX}},
        {R"({"listening":true,"requests":-9223372036854775808})",
         Status{true, std::nullopt, std::nullopt, INT64_MIN}},
        {R"({"listening":true,"port":-0})", Status{true, 0}},
    };
    for (const auto& c : cases) {
        auto decoded = decodeJsonText<Status>(c.json);
        ASSERT_TRUE(decoded.hasValue()) << c.json << ": " << decoded.error().reason;
        EXPECT_EQ(decoded.value(), c.expected) << c.json;
    }
}

TEST(ServerStatus, RejectsWrongTypesAndNamesTheMember) {
    // The integer limits are exact: 9223372036854775807 is accepted above, and one more is
    // rejected here. As a double both would round to 2^63, so a decoder that went through double
    // could not tell them apart. Types are not converted either: 1 is not true, and "3" is not 3.
    struct Case {
        const char* json;
        const char* member;  // expected in the reason
    } cases[] = {
        {R"({"listening":true,"port":8080.5})", "port"},
        {R"({"port":8080})", "listening"},
        {R"({"listening":null})", "listening"},
        {R"({"listening":1})", "listening"},
        {R"({"listening":"true"})", "listening"},
        {R"({"listening":true,"requests":"3"})", "requests"},
        {R"({"listening":true,"requests":1e30})", "requests"},
        {R"({"listening":true,"requests":9223372036854775808})", "requests"},
        {R"({"listening":true,"requests":18446744073709551616})", "requests"},
        {R"({"listening":true,"requests":-9223372036854775809})", "requests"},
        {R"({"listening":true,"requests":true})", "requests"},
        {R"({"listening":true,"enabled":0})", "enabled"},
        {R"({"listening":true,"url":5})", "url"},
        {R"({"listening":true,"error":{}})", "error"},
        {R"({"listening":true,"localKey":["k"]})", "localKey"},
    };
    for (const auto& c : cases) {
        auto decoded = decodeJsonText<Status>(c.json);
        ASSERT_FALSE(decoded.hasValue()) << c.json;
        // The name is looked for with its quotes, so the same letters inside another word of the
        // reason do not count.
        EXPECT_NE(decoded.error().reason.find(std::string("\"") + c.member + "\""),
                  std::string::npos)
            << c.json << " -> " << decoded.error().reason;
    }
}

TEST(ServerStatus, RejectsTextsThatAreNotAnObject) {
    // Besides empty and non-object texts: an object cut short, a second object after the first,
    // and a url holding a byte that is not UTF-8.
    for (const char* text : {"", "[]", "true", "null", "\"listening\"", "{\"listening\":true",
                             "{\"listening\":true}{}", "{\"url\":\"\xff\",\"listening\":true}"}) {
        auto decoded = decodeJsonText<Status>(text);
        ASSERT_FALSE(decoded.hasValue()) << text;
        EXPECT_FALSE(decoded.error().reason.empty());
    }
}

TEST(ServerStatus, EqualityCoversEveryField) {
    const Status base{true, 8080, "e", 1, "u", true, "k"};
    // One variant for each of the seven fields, differing from base in that field alone, so a
    // field left out of the comparison shows up here. The url "u/" differs from "u": nothing is
    // normalised.
    Status variants[] = {
        {false, 8080, "e", 1, "u", true, "k"},         {true, std::nullopt, "e", 1, "u", true, "k"},
        {true, 8080, "E", 1, "u", true, "k"},          {true, 8080, "e", 2, "u", true, "k"},
        {true, 8080, "e", 1, "u/", true, "k"},         {true, 8080, "e", 1, "u", false, "k"},
        {true, 8080, "e", 1, "u", true, std::nullopt},
    };
    EXPECT_EQ(base, (Status{true, 8080, "e", 1, "u", true, "k"}));
    for (const auto& v : variants) EXPECT_NE(base, v);
}

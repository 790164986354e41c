/*
 * Checks Handshake from two sides: decodeJsonText turns JSON text into a Handshake or an error,
 * and maskedForLog rewrites a raw line so that secret values do not reach the log. The decoding
 * tests work on bare JSON, while the masking tests feed lines with the NIMBAL_READY prefix, many
 * of them cut off or malformed. The two paths are independent here, so a line that would never
 * decode must still be masked.
 */
#include <gtest/gtest.h>

#include "StudioShell/Backend/Handshake.h"

using namespace nimbal;

TEST(Handshake, DecodesStrictlyAndIgnoresOtherMembers) {
    struct Case {
        const char* json;
        bool ok;
    };
    // port and api.listening are required, and a member of the wrong type fails the whole decode
    // even when it is optional, as with session 7. A null dataDir counts as absent, and 80.0
    // passes as an integer while 80.5 does not.
    const Case cases[] = {
        {R"({"port": 80, "api": {"listening": false}})", true},
        {R"({"port": 80.0, "api": {"listening": false}})", true},
        {R"({"port": 80, "api": {"listening": false}, "extra": [1], "dataDir": null})", true},
        {R"({})", false},
        {R"({"api": {"listening": false}})", false},
        {R"({"port": 80})", false},
        {R"({"port": 80.5, "api": {"listening": false}})", false},
        {R"({"port": "80", "api": {"listening": false}})", false},
        {R"({"port": 80, "api": {"listening": 1}})", false},
        {R"({"port": 80, "api": {"listening": false}, "session": 7})", false},
        {R"({"port": 80, "api": {"listening": false}, "dataDir": false})", false},
        {R"([80])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decodeJsonText<Handshake>(c.json).hasValue(), c.ok);
    }
}

TEST(Handshake, KeepsEveryField) {
    auto h = decodeJsonText<Handshake>(
        R"({"port": 4242, "api": {"listening": true, "port": 9}, "dataDir": "/d", "session": "s"})");
    ASSERT_TRUE(h.hasValue());
    // Compares the whole struct, so the api port 9 must land in the nested status and not
    // overwrite the outer port 4242.
    EXPECT_EQ(h.value(), (Handshake{4242, ServerText::Status{true, 9}, "/d", "s"}));
    auto bare = decodeJsonText<Handshake>(R"({"port": 1, "api": {"listening": false}})");
    ASSERT_TRUE(bare.hasValue());
    EXPECT_EQ(bare->dataDir, std::nullopt);
    EXPECT_EQ(bare->session, std::nullopt);
}

TEST(Handshake, LogFormMasksTheSessionEvenInBrokenJson) {
    // The mask brings its own quotes, so a masked number such as 12345 comes out as a string and a
    // value cut off before its closing quote still ends with one.
    const std::string mask = "\"\u2022\u2022\u2022\"";
    struct Case {
        std::string line;
        std::string expected;
    };
    // With a plainly spelled key the text is edited in place and its spacing survives. The escaped
    // spelling of session gives compact output, because that line is parsed and written out again.
    // An escaped quote inside a value must not end it early, or tok-secret would stay behind. A
    // quoted "session" with no colon after it is not a key and stays.
    const Case cases[] = {
        {R"(NIMBAL_READY {"session": "tok-secret"})", "NIMBAL_READY {\"session\": " + mask + "}"},
        {R"(NIMBAL_READY {"port":1,"session":"tok-secret","api":)",
         "NIMBAL_READY {\"port\":1,\"session\":" + mask + ",\"api\":"},
        {R"(NIMBAL_READY {"session": "tok-sec)", "NIMBAL_READY {\"session\": " + mask},
        {R"(NIMBAL_READY {"session": "a\"tok-secret"})",
         "NIMBAL_READY {\"session\": " + mask + "}"},
        {R"(NIMBAL_READY {"session" :12345, "x": 1})",
         "NIMBAL_READY {\"session\" :" + mask + ", \"x\": 1}"},
        {R"(NIMBAL_READY {"api": {"session": "tok-secret"}, "session": "tok-secret"})",
         "NIMBAL_READY {\"api\": {\"session\": " + mask + "}, \"session\": " + mask + "}"},
        {R"(NIMBAL_READY {"sess\u0069on": "tok-secret"})",
         "NIMBAL_READY {\"session\":" + mask + "}"},
        {R"(NIMBAL_READY {"port": 1} "session")", R"(NIMBAL_READY {"port": 1} "session")"},
        {R"(NIMBAL_READY {"port": 1})", R"(NIMBAL_READY {"port": 1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Handshake::maskedForLog(c.line), c.expected);
    }
}

// The local API server's bearer key is as secret as the session: every spelling of its key,
// in lines whole or cut off, whatever the value's kind.
TEST(Handshake, LogFormMasksTheLocalServersKeyAsTheSession) {
    const std::string mask = "\"\u2022\u2022\u2022\"";
    struct Case {
        std::string line;
        std::string expected;
    };
    const Case cases[] = {
        {R"(NIMBAL_READY {"port":1,"api":{"listening":true,"localKey":"sk-secret"},"session":"tok"})",
         "NIMBAL_READY {\"port\":1,\"api\":{\"listening\":true,\"localKey\":" + mask +
             "},\"session\":" + mask + "}"},
        {R"(NIMBAL_READY {"api": {"localKey" : "sk-sec)",
         "NIMBAL_READY {\"api\": {\"localKey\" : " + mask},
        {R"(NIMBAL_READY {"api": {"localKey": 12345}})",
         "NIMBAL_READY {\"api\": {\"localKey\": " + mask + "}}"},
        {R"(NIMBAL_READY {"localKey": ["sk-a", "sk-b"], "x": 1})",
         "NIMBAL_READY {\"localKey\": " + mask + ", \"x\": 1}"},
        {R"(NIMBAL_READY {"localKey": {"a": "sk-a", "b": "sk-b"}, "x": 1})",
         "NIMBAL_READY {\"localKey\": " + mask + ", \"x\": 1}"},
        {R"(NIMBAL_READY {"api": {"local\u004bey": "sk-secret"}})",
         "NIMBAL_READY {\"api\":{\"localKey\":" + mask + "}}"},
        // A key written plainly does not hide one written with escapes.
        {R"(NIMBAL_READY {"session": "tok", "api": {"local\u004bey": "sk-secret"}})",
         "NIMBAL_READY {\"api\":{\"localKey\":" + mask + "},\"session\":" + mask + "}"},
        {R"(NIMBAL_READY {"localKey": "sk-a", "sess\u0069on": "tok"})",
         "NIMBAL_READY {\"localKey\":" + mask + ",\"session\":" + mask + "}"},
        // Nor does a broken line hide an escaped key.
        {R"(NIMBAL_READY {"api": {"\u006cocalKey": "sk-secret", "port)",
         "NIMBAL_READY {\"api\": {\"\\u006cocalKey\": " + mask + ", \"port"},
        {R"(NIMBAL_READY {"localKeyHint": "abc", "api": {"listening": false}})",
         R"(NIMBAL_READY {"localKeyHint": "abc", "api": {"listening": false}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string masked = Handshake::maskedForLog(c.line);
        EXPECT_EQ(masked, c.expected);
        // Backs up the exact comparison: even if an expected string above were written wrongly, a
        // leftover piece of a key or session value would still fail here.
        EXPECT_EQ(masked.find("sk-"), std::string::npos);
        EXPECT_EQ(masked.find("tok"), std::string::npos);
    }
}

/*
 * Checks character by character the placeholder page and the scripts that PageScripts returns as
 * strings. No browser runs here, so a changed space, newline or CSS value in a builder fails a
 * test. Page text is escaped for HTML, while ids enter the run script as a JSON array.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/PageScripts.h"

using namespace nimbal;
using Theme::Mode;

TEST(PageScripts, PlaceholderExactTextDelayedLight) {
    // The third argument, true, adds the fade-in: the text appears over .18s after a .4s wait, and
    // "both" keeps it at opacity 0 while waiting. Reduced motion shortens the fade but not the
    // wait.
    EXPECT_EQ(PageScripts::placeholder("Starting…", Mode::light, true, "Nimbal"),
              "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Nimbal</title>"
              "<style>\nhtml,body{margin:0;height:100%;background:#cfd5dd;color:#3f4a5b;\n"
              "font:13px -apple-system,system-ui,sans-serif;display:grid;place-items:center;\n"
              "-webkit-user-select:none;cursor:default}\np{margin:0}"
              "p{animation:in .18s cubic-bezier(.2,.8,.2,1) .4s both}@keyframes "
              "in{from{opacity:0}}\n@media (prefers-reduced-motion:reduce){p{animation-duration:"
              "1ms}}\n</style><p role=\"status\">Starting…</p>");
}

TEST(PageScripts, PlaceholderExactTextImmediateDark) {
    // With false the keyframes and the reduced-motion rule drop out, so the text shows at once.
    EXPECT_EQ(PageScripts::placeholder("Loading", Mode::dark, false, "Nimbal"),
              "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Nimbal</title>"
              "<style>\nhtml,body{margin:0;height:100%;background:#0a0f19;color:#8c97a8;\n"
              "font:13px -apple-system,system-ui,sans-serif;display:grid;place-items:center;\n"
              "-webkit-user-select:none;cursor:default}\np{margin:0}"
              "\n</style><p role=\"status\">Loading</p>");
}

TEST(PageScripts, PlaceholderEscapesOnlyAmpersandAndLessThan) {
    struct Case {
        std::string message, shown;
    } cases[] = {
        {"a < b & c > d", "a &lt; b &amp; c > d"},
        {"&lt;", "&amp;lt;"},  // "&" first, so nothing is escaped twice
        {"<script>alert(\"x\")</script>", "&lt;script>alert(\"x\")&lt;/script>"},
        {"it's \"fine\"", "it's \"fine\""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string html = PageScripts::placeholder(c.message, Mode::dark, false, "P");
        const std::string tail = "<p role=\"status\">" + c.shown + "</p>";
        // Sizes are unsigned: a page shorter than the tail would wrap the subtraction below and
        // make substr throw.
        ASSERT_GE(html.size(), tail.size());
        EXPECT_EQ(html.substr(html.size() - tail.size()), tail) << c.message;
    }
    const std::string titled = PageScripts::placeholder("m", Mode::dark, false, "R&D <Lab>");
    EXPECT_NE(titled.find("<title>R&amp;D &lt;Lab></title>"), std::string::npos) << titled;
}

TEST(PageScripts, RunOffersIdsInOrder) {
    // A page without a usable run function gets false. Otherwise the loop stops at the first id
    // for which run returns exactly true, so the order decides which one wins.
    const std::string head =
        "(() => { const u = window.nimbalUI; if (!u || typeof u.run !== \"function\") return "
        "false;\n  for (const id of ";
    const std::string tail = ") { if (u.run(id) === true) return true; } return false; })()";
    struct Case {
        std::vector<std::string> ids;
        std::string array;
    } cases[] = {
        {{"newChat"}, R"(["newChat"])"},
        {{"preferred", "main"}, R"(["preferred","main"])"},  // the preferred id goes first
        {{"a\"b\\c", "é/</script>"}, R"(["a\"b\\c","é/</script>"])"},
        {{}, "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(PageScripts::run(c.ids), head + c.array + tail);
}

TEST(PageScripts, RunIsAbsentForIdsThatAreNotUtf8) {
    // One bad id spoils the whole list, even beside a good one: byte ff cannot occur in UTF-8, and
    // c3 alone lacks its continuation byte.
    EXPECT_EQ(PageScripts::run({"ok", std::string("\xff\xfe")}), std::nullopt);
    EXPECT_EQ(PageScripts::run({std::string("\xc3")}), std::nullopt);
}

TEST(PageScripts, FixedScripts) {
    // Null means there is no UI to ask; an empty list means it offers no commands. Entries without
    // a string id are dropped.
    EXPECT_EQ(PageScripts::commandListScript,
              "(() => { const u = window.nimbalUI; if (!u || typeof u.run !== \"function\") "
              "return null;\n  return (Array.isArray(u.commands) ? u.commands : []).map((c) => c "
              "&& c.id).filter((id) => typeof id === \"string\"); })()");
    EXPECT_EQ(PageScripts::gpuModeScript,
              "(() => { const m = window.nimbalUI && window.nimbalUI.prefs && "
              "window.nimbalUI.prefs.gpuMode;\n  return typeof m === \"string\" ? m : null; })()");
    // A bare await and return are valid together only inside an async function, so this text has
    // to run as the body of one.
    EXPECT_EQ(PageScripts::bootScriptBody, "await window.nimbalBooted; return true;");
}

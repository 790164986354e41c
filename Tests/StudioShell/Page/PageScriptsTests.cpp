// The page scripts run in a real JavaScript context against pages of different shapes: what
// they answer, and what they ask of the page, not how their text reads.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "GLibBase/GObjectPtr.h"
#include "ShellPolicy/PageScripts.h"

using namespace nimbal;
using nlohmann::json;

namespace {

// A fresh context whose global object stands for the page's window, set up by `page`.
class PageContext {
public:
    explicit PageContext(const std::string& page) {
        // Making window an alias of the global object lets a script written for a page run in a
        // bare JavaScript context. The calls array is created before the page's own text, so
        // calls() has an array to parse even for a page that defines nothing.
        run("var window = globalThis; window.calls = [];\n" + page);
    }
    // The script's value as JSON ("undefined" when it has none), or "threw: <message>".
    std::string run(const std::string& script) {
        // jsc_context_evaluate returns a reference the caller owns, and adopt takes it over.
        auto value = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(
            context_.get(), script.c_str(), static_cast<gssize>(script.size())));
        // A script that throws still yields a value, an undefined one, so the exception is looked
        // at first or the failure would read as "undefined". The message belongs to the exception
        // and is copied before clearing, and clearing keeps the next run from reporting it again.
        if (JSCException* e = jsc_context_get_exception(context_.get())) {
            std::string text = std::string("threw: ") + jsc_exception_get_message(e);
            jsc_context_clear_exception(context_.get());
            return text;
        }
        if (!value || jsc_value_is_undefined(value.get())) return "undefined";
        // The answer is JSON text, so a JavaScript string keeps its quotes: 'gpu' comes back as
        // "gpu" with the quotes, while true comes back bare.
        gchar* text = jsc_value_to_json(value.get(), 0);
        std::string out = text ? text : "undefined";
        g_free(text);
        return out;
    }
    json calls() { return json::parse(run("window.calls")); }

private:
    GObjectPtr<JSCContext> context_ = GObjectPtr<JSCContext>::adopt(jsc_context_new());
};

// A page runner that records every id offered and accepts those in `accepted`.
std::string runner(const std::string& accepted, const std::string& answer = "true") {
    // Both arguments are pasted in as JavaScript source, so `accepted` must be an array literal:
    // runner(R"(["x"])", "1") answers 1 for x and false for y. The id is recorded before the
    // answer is worked out, so refused ids are in calls too.
    return "window.nimbalUI = { run(id) { window.calls.push(id); return " + accepted +
           ".includes(id) ? " + answer + " : false; } };";
}

}  // namespace

TEST(PageScripts, RunOffersTheIdsInOrderAndStopsAtTheFirstExactlyTrue) {
    // In `calls` a braced list of strings becomes a JSON array, but empty braces would become
    // null, so the cases that expect no call spell out json::array().
    struct Case {
        const char* what;
        std::string page;
        std::vector<std::string> ids;
        std::string value;
        json calls;
    } cases[] = {
        {"no page API", "", {"a"}, "false", json::array()},
        {"a runner that is not a function",
         "window.nimbalUI = { run: 5 };",
         {"a"},
         "false",
         json::array()},
        {"the preferred id taken",
         runner(R"(["preferred", "main"])"),
         {"preferred", "main"},
         "true",
         {"preferred"}},
        {"the preferred id refused",
         runner(R"(["main"])"),
         {"preferred", "main"},
         "true",
         {"preferred", "main"}},
        {"none taken", runner("[]"), {"x", "y"}, "false", {"x", "y"}},
        {"a truthy answer is not true", runner(R"(["x"])", "1"), {"x", "y"}, "false", {"x", "y"}},
        {"the string true is not true", runner(R"(["x"])", "'true'"), {"x"}, "false", {"x"}},
        {"no ids", runner(R"(["x"])"), {}, "false", json::array()},
        {"ids reach the page exactly",
         runner("[]"),
         {"a\"b\\c", "é/</script>", "\n"},
         "false",
         {"a\"b\\c", "é/</script>", "\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own context, so ids recorded by one page cannot show up in the next.
        PageContext page(c.page);
        const auto script = PageScripts::run(c.ids);
        ASSERT_TRUE(script.has_value());
        EXPECT_EQ(page.run(*script), c.value);
        EXPECT_EQ(page.calls(), c.calls);
    }
    // A runner that throws makes the script fail, which the shell takes for a refusal.
    PageContext throwing("window.nimbalUI = { run() { throw new Error('no'); } };");
    // rfind from position 0 can match only at the very start, so a result of 0 means the text
    // begins with "threw: ".
    EXPECT_EQ(throwing.run(*PageScripts::run({"a"})).rfind("threw: ", 0), 0u);
}

TEST(PageScripts, TheCommandListIsTheStringIdsOfAPageWithARunner) {
    // null and [] are different answers: null when the page has no runner, even if it lists
    // commands, and [] when it has a runner but no real array of commands. An empty string is
    // still a string id and stays in the list.
    struct Case {
        const char* what;
        std::string page;
        std::string value;
    } cases[] = {
        {"no page API", "", "null"},
        {"commands but no runner", "window.nimbalUI = { commands: [{ id: 'a' }] };", "null"},
        {"a runner and no list", "window.nimbalUI = { run() {} };", "[]"},
        {"a list that is not an array",
         "window.nimbalUI = { run() {}, commands: { 0: { id: 'a' }, length: 1 } };", "[]"},
        {"only string ids, in order",
         "window.nimbalUI = { run() {}, commands: [{ id: 'b' }, null, { id: 5 }, {}, 'c', "
         "{ id: 'a' }, { id: '' }] };",
         R"(["b","a",""])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PageContext page(c.page);
        EXPECT_EQ(page.run(std::string(PageScripts::commandListScript)), c.value);
    }
}

TEST(PageScripts, TheGpuSettingIsAStringOrNull) {
    // Only the type decides: the number 1 gives null, while an empty string is passed on as it is.
    struct Case {
        std::string page;
        std::string value;
    } cases[] = {
        {"", "null"},
        {"window.nimbalUI = {};", "null"},
        {"window.nimbalUI = { prefs: {} };", "null"},
        {"window.nimbalUI = { prefs: { gpuMode: 1 } };", "null"},
        {"window.nimbalUI = { prefs: { gpuMode: 'gpu' } };", R"("gpu")"},
        {"window.nimbalUI = { prefs: { gpuMode: '' } };", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        PageContext page(c.page);
        EXPECT_EQ(page.run(std::string(PageScripts::gpuModeScript)), c.value);
    }
}

TEST(PageScripts, TheBootWaitSettlesForAnyPage) {
    // The body is wrapped in an async function so that its outcome arrives as a promise, which is
    // noted in window.out either way. The closing `undefined` keeps that promise from being the
    // value of the evaluation.
    const std::string wait = "(async () => { " + std::string(PageScripts::bootScriptBody) +
                             " })().then((v) => { window.out = v; }, () => { window.out = "
                             "'rejected'; }); undefined";
    struct Case {
        const char* what;
        std::string page;
        std::string out;
    } cases[] = {
        {"no boot promise", "", "true"},
        {"a boot promise that resolves", "window.nimbalBooted = Promise.resolve(7);", "true"},
        {"a boot promise that rejects", "window.nimbalBooted = Promise.reject(new Error('x'));",
         R"("rejected")"},
        {"a boot promise that never settles", "window.nimbalBooted = new Promise(() => {});",
         "undefined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PageContext page(c.page);
        // JavaScriptCore runs the callbacks of settled promises as the evaluation ends, so
        // window.out can be read by the next run without turning a main loop. If the promise never
        // settles, window.out is never assigned and reads as "undefined".
        page.run(wait);
        EXPECT_EQ(page.run("window.out"), c.out);
    }
}

#include <gtest/gtest.h>

#include "ModelNames/ModelNames.h"
#include "Support/TestSupport.h"

namespace nimbal {
namespace {

using test::TempDir;
using test::writeFile;

// Writes `text` as the naming script in a fresh folder.
struct Script {
    // Members initialize in declaration order, so dir must stay above path, whose initializer
    // reads it.
    TempDir dir;
    std::filesystem::path path = dir.path() / "public/model-name.js";
    explicit Script(const std::string& text) { writeFile(path, text); }
};

// Echoes what it was given and how many calls it has seen, so caching and the options
// object are both visible in the answers.
constexpr const char* kEchoScript = R"(
var calls = 0;
function shortModelName(name, options) {
  calls++;
  return name + "|" + JSON.stringify(options) + "|" + calls;
}
)";

// The fallback takes the last non-empty path part, trims spaces but not newlines, and drops a
// ".gguf" ending in either case or one exact ":latest". In "repo/model.gguf:latest" only the tag
// goes, leaving "model.gguf". When nothing would remain, as with "///" or "dir/.gguf", the whole
// name comes back unchanged.
TEST(ModelNamesFallback, Rules) {
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"org/folder/Model-7B.Q4.GGUF", "Model-7B.Q4"},
        {"org/model.GgUf", "model"},
        {"llama3:latest", "llama3"},
        {"llama3:Latest", "llama3:Latest"},
        {"llama3:8b", "llama3:8b"},
        {"a:latest:latest", "a:latest"},
        {"a:latestx", "a:latestx"},
        {"repo/model.gguf:latest", "model.gguf"},
        {"models/ ", "models/ "},
        {"models/\t\u3000 ", "models/\t\u3000 "},
        {"///", "///"},
        {"", ""},
        {".gguf", ".gguf"},
        {"dir/.gguf", "dir/.gguf"},
        {"a//b///", "b"},
        {"  spaced name \t", "spaced name"},
        {"\u00a0nbsp\u2003", "nbsp"},
        {"\nkept\n", "\nkept\n"},
        {"tail :latest", "tail"},
        {"caf\u00e9.gguf", "caf\u00e9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelNames::fallback(c.name), c.expected) << "name: \"" << c.name << "\"";
    }
}

// Each path fails in its own way: absent, missing, a folder, a script that throws or does not
// parse, a wrong kind of value, or bad encoding. All must end in the same fallback without an
// exception reaching the caller.
TEST(ModelNames, WithoutUsableScriptUsesFallback) {
    TempDir dir;
    writeFile(dir.path() / "throws.js", "throw new Error('boom');");
    writeFile(dir.path() / "syntax.js", "function shortModelName(name { return name; }");
    writeFile(dir.path() / "number.js", "var shortModelName = 42;");
    writeFile(dir.path() / "string.js", "var shortModelName = 'not callable';");
    // This script runs without error but leaves shortModelName undefined.
    writeFile(dir.path() / "undefined.js", "var somethingElse = function () { return 'x'; };");
    // The lone byte E9 is not valid UTF-8, so the script is refused although it defines the
    // function.
    writeFile(dir.path() / "latin1.js", "function shortModelName() { return 'caf\xe9'; }");
    std::filesystem::create_directories(dir.path() / "folder.js");
    const std::optional<std::filesystem::path> scripts[] = {
        std::nullopt,
        dir.path() / "missing.js",
        dir.path() / "folder.js",
        dir.path() / "throws.js",
        dir.path() / "syntax.js",
        dir.path() / "number.js",
        dir.path() / "string.js",
        dir.path() / "undefined.js",
        dir.path() / "latin1.js",
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script ? script->string() : "no script");
        ModelNames names(script);
        EXPECT_FALSE(names.usesPageCode());
        EXPECT_EQ(names.shortName("org/models/Qwen-7B.gguf", std::nullopt), "Qwen-7B");
        // The fallback leaves the quant out of its answer: "Q4_K_M" does not show up in the
        // result.
        EXPECT_EQ(names.shortName("llama3:latest", std::string("Q4_K_M")), "llama3");
    }
}

// The cache key is the name together with the quant, so one name with and without "Q8_0" makes two
// script calls. A missing quant reaches the script as an empty options object, not as null.
TEST(ModelNames, ScriptAnswersAndGetsOptions) {
    Script script(kEchoScript);
    ModelNames names(script.path);
    EXPECT_TRUE(names.usesPageCode());
    EXPECT_EQ(names.shortName("org/a.gguf", std::nullopt), "org/a.gguf|{}|1");
    EXPECT_EQ(names.shortName("org/a.gguf", std::string("Q8_0")),
              R"(org/a.gguf|{"quant":"Q8_0"}|2)");
    // Each pair is computed once: repeats come from the cache, not from the script.
    EXPECT_EQ(names.shortName("org/a.gguf", std::nullopt), "org/a.gguf|{}|1");
    EXPECT_EQ(names.shortName("org/a.gguf", std::string("Q8_0")),
              R"(org/a.gguf|{"quant":"Q8_0"}|2)");
    // A count of 3 proves that the two repeats above never reached the script. The accented letter
    // and the snowman also survive the trip into JavaScript and back.
    EXPECT_EQ(names.shortName("caf\u00e9 \u2603", std::nullopt), "caf\u00e9 \u2603|{}|3");
}

// Only a non-empty primitive string counts as an answer. A number, an empty string, a boxed
// String, undefined and an exception each give the fallback for that one name, while the script
// stays in use for the others.
TEST(ModelNames, UnusableAnswersFallBackAndAreCached) {
    Script script(R"(
var calls = 0;
function shortModelName(name) {
  calls++;
  if (name === "count") return "calls=" + calls;
  if (name.indexOf("number") >= 0) return 42;
  if (name.indexOf("empty") >= 0) return "";
  if (name.indexOf("object") >= 0) return new String("boxed");
  if (name.indexOf("nothing") >= 0) return;
  if (name.indexOf("throw") >= 0) throw new Error("no name for " + name);
  return "js:" + name;
}
)");
    ModelNames names(script.path);
    ASSERT_TRUE(names.usesPageCode());
    const char* unusable[] = {"org/number.gguf", "org/empty.gguf", "org/object.gguf",
                              "org/nothing.gguf", "org/throw.gguf"};
    int next = 0;
    for (const char* name : unusable) {
        EXPECT_EQ(names.shortName(name, std::nullopt), ModelNames::fallback(name)) << name;
        // A throw is cleared, so the next name still gets the script's answer.
        const std::string fine = "fine" + std::to_string(next++);
        EXPECT_EQ(names.shortName(fine, std::string("q")), "js:" + fine) << "after " << name;
    }
    // Unusable answers must be cached as well. If these five names were asked again, the counter
    // would go from 10 to 15 and the last check would see "calls=16".
    for (const char* name : unusable) names.shortName(name, std::nullopt);
    // Ten distinct calls so far; the repeats above were served from the cache.
    EXPECT_EQ(names.shortName("count", std::nullopt), "calls=11");
}

TEST(ModelNames, ShortModelNameNotAFunctionFallsBack) {
    // Unlike the number and the string tried earlier, an object passes the check made at load
    // time, so the failure shows only when a name is asked for.
    Script script("var shortModelName = { name: 'object, not function' };");
    ModelNames names(script.path);
    // An object counts as usable; calling it fails, and every name falls back.
    EXPECT_TRUE(names.usesPageCode());
    EXPECT_EQ(names.shortName("org/x.gguf", std::nullopt), "x");
    EXPECT_EQ(names.shortName("org/y.gguf", std::nullopt), "y");
}

TEST(ModelNames, ScriptIsEvaluatedOnce) {
    // Redeclaring a var keeps its value, so a second evaluation in the same context would raise
    // the counter and the names would end in "@2".
    Script script(R"(
var evaluations = (typeof evaluations === "number" ? evaluations : 0) + 1;
function shortModelName(name) { return name + "@" + evaluations; }
)");
    ModelNames names(script.path);
    // This call must come before the file is rewritten, so that the script has been loaded by
    // then, whether loading happens in the constructor or on first use.
    EXPECT_TRUE(names.usesPageCode());
    // Changing the file after first use changes nothing: it is never read again.
    writeFile(script.path, "function shortModelName() { return 'reloaded'; }");
    EXPECT_TRUE(names.usesPageCode());
    EXPECT_EQ(names.shortName("a", std::nullopt), "a@1");
    EXPECT_EQ(names.shortName("b", std::nullopt), "b@1");
}

// A failed load is remembered just like a good one. The file is missing at the first question, and
// writing a working script afterwards does not change the answer for this object.
TEST(ModelNames, FailedScriptIsNotRetried) {
    TempDir dir;
    const auto path = dir.path() / "later.js";
    ModelNames names(path);
    EXPECT_FALSE(names.usesPageCode());
    writeFile(path, kEchoScript);
    EXPECT_FALSE(names.usesPageCode());
    EXPECT_EQ(names.shortName("org/a.gguf", std::nullopt), "a");
}

// The size is tested before a new name is stored, and the cache is emptied only when it already
// holds more than the limit. With a limit of 512 it can therefore reach 513 entries.
TEST(ModelNames, CacheIsEmptiedOnceItHoldsMoreThanLimit) {
    Script script(kEchoScript);
    ModelNames names(script.path);
    const std::size_t filled = ModelNames::kCacheLimit + 1;  // 513 names
    // Each new name costs one script call, so m0 answers with 1 and m512 with 513.
    for (std::size_t i = 0; i < filled; ++i) {
        const std::string name = "m" + std::to_string(i);
        ASSERT_EQ(names.shortName(name, std::nullopt), name + "|{}|" + std::to_string(i + 1));
    }
    // 513 entries are still all there.
    EXPECT_EQ(names.shortName("m0", std::nullopt), "m0|{}|1");
    EXPECT_EQ(names.shortName("m512", std::nullopt), "m512|{}|513");
    // The next new name empties the cache before it is stored...
    EXPECT_EQ(names.shortName("new", std::nullopt), "new|{}|514");
    // The same count again shows that the new name was stored after the emptying, not wiped along
    // with the rest.
    EXPECT_EQ(names.shortName("new", std::nullopt), "new|{}|514");
    // ...so earlier names are computed again.
    EXPECT_EQ(names.shortName("m0", std::nullopt), "m0|{}|515");
    EXPECT_EQ(names.shortName("m512", std::nullopt), "m512|{}|516");
}

// Many names at once answer what each would one by one, unusable answers and throws included,
// with one call into the script for the whole list.
TEST(ModelNames, ManyNamesAtOnceAnswerAsEachAlone) {
    Script script(R"(
var calls = 0;
function shortModelName(name, options) {
  calls++;
  if (name.indexOf("number") >= 0) return 42;
  if (name.indexOf("empty") >= 0) return "";
  if (name.indexOf("throw") >= 0) throw new Error("no name for " + name);
  return "js:" + name + (options.quant ? "|" + options.quant : "") + "|" + (name === "count" ? calls : "");
}
)");
    const std::vector<std::pair<std::string, std::optional<std::string>>> asked = {
        {"org/a.gguf", std::nullopt},      {"org/a.gguf", std::string("Q8_0")},
        {"org/number.gguf", std::nullopt}, {"org/empty.gguf", std::string("Q4")},
        {"org/throw.gguf", std::nullopt},  {"caf\u00e9 \u2603", std::nullopt},
        {"after", std::string("q")},
    };
    ModelNames many(script.path);
    ModelNames single(script.path);
    const auto answers = many.shortNames(asked);
    ASSERT_EQ(answers.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(answers[i], single.shortName(asked[i].first, asked[i].second)) << asked[i].first;
    }
    // Each name of the list was named once by the script.
    EXPECT_EQ(many.shortName("count", std::nullopt), "js:count|8");
    EXPECT_TRUE(many.shortNames({}).empty());

    // Without a usable script the built-in rule names them.
    ModelNames none(std::nullopt);
    EXPECT_EQ(none.shortNames({{"org/models/Qwen-7B.gguf", std::nullopt},
                               {"llama3:latest", std::string("Q4_K_M")}}),
              (std::vector<std::string>{"Qwen-7B", "llama3"}));
}

}  // namespace
}  // namespace nimbal

/*
 * Table-driven checks of the texts shown for an engine, a local server and drafters. Most tests
 * build a plain value such as an EngineSnapshot, a list of models or a Status, pass it to
 * functions that derive texts from it, and compare the result exactly, so a change of wording or
 * punctuation fails here. One snapshot often goes through several functions in the same row, which
 * keeps the texts consistent with each other. Functions that show a model name take a callback
 * that shortens it, and the tests pass their own callback to see what it receives. The tests share
 * only constants and small helpers, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "ShellPolicy/StatusSummary.h"

using namespace nimbal;
using Phase = EngineSnapshot::Phase;
using Model = EngineSnapshot::Model;
using Drafters = EngineSnapshot::Drafters;
using StatusSummary::Row;
using Action = DraftersText::Action;

namespace {

// Three emoji joined by two zero-width joiners: five code points and 18 bytes in UTF-8, but one
// character to a reader. A cut that counted bytes or code points would split it and fail the tests
// below.
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
// One character but three bytes in UTF-8. It counts toward a limit, so a limit of 32 leaves room
// for 31 characters before it.
const std::string ellipsis = "\u2026";
constexpr double inf = std::numeric_limits<double>::infinity();

// Shows exactly what it was given, so the tests see the name and quant chosen.
std::string tagged(const std::string& name, const std::optional<std::string>& quant) {
    return quant ? name + " [" + *quant + "]" : name;
}

// Counts copies of the text, not bytes, so repeat(family, 33) is 33 characters long for truncate.
// With n at zero or below the loop does not run and the result is empty.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Leaving out the model gives one with only an id, whose shown name is then "m-id". Passing
// std::nullopt gives an engine without a model, which is a different case. The values are matched
// by position, so reordering the members of EngineSnapshot would break this helper.
EngineSnapshot engine(Phase phase, std::optional<Model> model = Model{"m-id"}) {
    return EngineSnapshot{phase, std::nullopt, std::nullopt, std::move(model)};
}

}  // namespace

// The limit counts characters as a reader sees them and includes the ellipsis. Outer whitespace
// goes first and inner line breaks become spaces, so only the cleaned text is measured. In the row
// with d and e, 28 + 3 + 9 makes 40 characters; the cut keeps 31, which ends in three spaces, and
// removing those leaves 28 letters and the ellipsis. A limit of 1 or less turns cutting off, while
// 2 is the smallest that cuts: "abcdef" becomes one letter and the ellipsis.
TEST(StatusSummary, TruncatesByCharacters) {
    struct Case {
        std::string text;
        // Signed, so that a negative limit can be passed and shown to mean no limit.
        std::int64_t limit;
        std::string expected;
    } cases[] = {
        {"  Llama 3\n", 32, "Llama 3"},
        {"\u2003\tname \u2029", 32, "name"},
        {"line one\nline two", 32, "line one line two"},
        {repeat("a", 40), 32, repeat("a", 31) + ellipsis},
        {repeat("b", 33), 32, repeat("b", 31) + ellipsis},
        {repeat("c", 32), 32, repeat("c", 32)},
        // Spaces left at the cut are removed before the ellipsis.
        {repeat("d", 28) + "   " + repeat("e", 9), 32, repeat("d", 28) + ellipsis},
        // A multi-code-point emoji or a base with its accent stays whole at the cut.
        {repeat("f", 30) + family + "gg", 32, repeat("f", 30) + family + ellipsis},
        {repeat("h", 30) + "e\u0301" + "ij", 32, repeat("h", 30) + "e\u0301" + ellipsis},
        {repeat("h", 30) + "e\u0301" + "i", 32, repeat("h", 30) + "e\u0301" + "i"},
        {repeat(family, 32), 32, repeat(family, 32)},
        {repeat(family, 33), 32, repeat(family, 31) + ellipsis},
        {"  x\ny " + repeat("z", 40) + "\n", 1, "x y " + repeat("z", 40)},
        {" \nabc\n ", 0, "abc"},
        {"abcdef", -5, "abcdef"},
        {"abcdef", 2, "a" + ellipsis},
        {"abc", 3, "abc"},
        {"", 32, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusSummary::truncate(c.text, c.limit), c.expected)
            << c.text << " to " << c.limit;
    }
}

// The word "remote" in the quant position is a marker and not a real quant, so it yields nothing.
// The match is exact: "Remote" with a capital passes through unchanged, and so does a single
// space, since nothing is trimmed.
TEST(StatusSummary, UsableQuant) {
    using Q = std::optional<std::string>;
    struct Case {
        Q in, out;
    } cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},   {"remote", std::nullopt},
        {"Remote", "Remote"},         {"Q4_K_M", "Q4_K_M"}, {" ", " "},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusSummary::usableQuant(c.in), c.out);
}

// Each row runs one snapshot through seven functions. No engine, no model and an idle engine that
// still carries a model all read as nothing loaded. A failed load keeps its model name and can be
// ejected, but its button says "Load Model", where loading and ready engines say "Switch Model".
TEST(StatusSummary, EngineTexts) {
    using S = std::optional<std::string>;
    const Model named{"org/model-7b", "Model 7B", "Q4_K_M"};
    // Uses "remote" twice: as the quant, where it must not appear in brackets after the name, and
    // as the fourth value, which adds "on OpenRouter" to the detail.
    const Model remote{"or/x", "Remote X", "remote", "remote"};
    // Has no name, so the id "h/y" is shown instead. The fourth value "host" makes the detail end
    // with the host name given, or with "a remote host" when there is none.
    const Model onHost{"h/y", std::nullopt, "", "host"};
    // The percent is rounded with halves going up and is kept from going below zero: 49.5 gives
    // 50, 99.5 gives 100, 0.4 gives 0 and -3 gives 0. Infinity and NaN drop the number and leave
    // plain "Loading"; infinity is not turned into 100.
    auto withPercent = [](std::optional<double> p) {
        EngineSnapshot e = engine(Phase::loading);
        e.percent = p;
        return e;
    };
    // In the ready phase this flag alone decides between "Generating" and "Ready". An unset flag
    // reads as "Ready", the same as false.
    auto generating = [](std::optional<bool> g, Model m = Model{"m-id"}) {
        EngineSnapshot e = engine(Phase::ready, std::move(m));
        e.generating = g;
        return e;
    };
    const std::string none = "No model loaded";
    const std::string noneLabel = "Nimbal: no model loaded";
    struct Case {
        std::optional<EngineSnapshot> e;
        std::optional<std::string> hostName;
        // An unset value here means there is nothing to show. The headline, label and title below
        // are plain strings because they have a text even without an engine.
        S name, state, detail;
        std::string headline, label, switchTitle;
        bool canEject;
    } cases[] = {
        // clang-format off
        {std::nullopt, "box", {}, {}, {}, none, noneLabel, "Load Model", false},
        {EngineSnapshot{Phase::ready}, {}, {}, {}, {}, none, noneLabel, "Load Model", false},
        {engine(Phase::idle, named), {}, {}, {}, {}, none, noneLabel, "Load Model", false},
        {engine(Phase::error, std::nullopt), {}, {}, {}, {}, none, noneLabel, "Load Model", false},
        {engine(Phase::error, named), {}, "Model 7B [Q4_K_M]", "Failed to load", "Failed to load",
         "Model 7B [Q4_K_M]", "Nimbal: Model 7B [Q4_K_M], failed to load", "Load Model", true},
        {engine(Phase::loading, named), {}, "Model 7B [Q4_K_M]", "Loading", "Loading",
         "Model 7B [Q4_K_M]", "Nimbal: Model 7B [Q4_K_M], loading", "Switch Model", true},
        {withPercent(0.4), {}, "m-id", "Loading 0%", "Loading 0%", "m-id",
         "Nimbal: m-id, loading 0%", "Switch Model", true},
        {withPercent(99.5), {}, "m-id", "Loading 100%", "Loading 100%", "m-id",
         "Nimbal: m-id, loading 100%", "Switch Model", true},
        {withPercent(49.5), {}, "m-id", "Loading 50%", "Loading 50%", "m-id",
         "Nimbal: m-id, loading 50%", "Switch Model", true},
        {withPercent(100.4), {}, "m-id", "Loading 100%", "Loading 100%", "m-id",
         "Nimbal: m-id, loading 100%", "Switch Model", true},
        {withPercent(-3), {}, "m-id", "Loading 0%", "Loading 0%", "m-id",
         "Nimbal: m-id, loading 0%", "Switch Model", true},
        {withPercent(inf), {}, "m-id", "Loading", "Loading", "m-id", "Nimbal: m-id, loading",
         "Switch Model", true},
        {withPercent(std::numeric_limits<double>::quiet_NaN()), {}, "m-id", "Loading", "Loading",
         "m-id", "Nimbal: m-id, loading", "Switch Model", true},
        {generating(true), {}, "m-id", "Generating", "Generating", "m-id",
         "Nimbal: m-id, generating", "Switch Model", true},
        {generating(false), {}, "m-id", "Ready", "Ready", "m-id", "Nimbal: m-id, ready",
         "Switch Model", true},
        {generating(std::nullopt, remote), "box", "Remote X", "Ready", "Ready on OpenRouter",
         "Remote X", "Nimbal: Remote X, ready on OpenRouter", "Switch Model", true},
        {generating(true, onHost), "Studio-Mac", "h/y", "Generating", "Generating on Studio-Mac",
         "h/y", "Nimbal: h/y, generating on Studio-Mac", "Switch Model", true},
        {generating(true, onHost), {}, "h/y", "Generating", "Generating on a remote host", "h/y",
         "Nimbal: h/y, generating on a remote host", "Switch Model", true},
        {generating(false, Model{"x", "X", {}, "cloud"}), "box", "X", "Ready", "Ready", "X",
         "Nimbal: X, ready", "Switch Model", true},
        // clang-format on
    };
    for (const auto& c : cases) {
        // The rows have no names of their own, so the label and detail identify the one that
        // failed.
        SCOPED_TRACE(c.label + " / " + c.detail.value_or("-"));
        EXPECT_EQ(StatusSummary::modelName(c.e, tagged), c.name);
        EXPECT_EQ(StatusSummary::headline(c.e, tagged), c.headline);
        EXPECT_EQ(StatusSummary::stateText(c.e), c.state);
        // The detail is the state plus the place the model runs, if that is remote. An unknown
        // fourth value such as "cloud" adds no place, even when a host name is passed.
        EXPECT_EQ(StatusSummary::detail(c.e, c.hostName), c.detail);
        // The label joins the app name, the headline and the detail with its first letter lowered.
        // Only that letter changes, so "Ready on OpenRouter" becomes "ready on OpenRouter" and the
        // name inside keeps its capitals.
        EXPECT_EQ(StatusSummary::accessibilityLabel("Nimbal", c.e, c.hostName, tagged), c.label);
        EXPECT_EQ(StatusSummary::canEject(c.e), c.canEject);
        EXPECT_EQ(StatusSummary::switchTitle(c.e), c.switchTitle);
    }
}

// Covers when the naming callback runs and what happens to its result, which the table above
// cannot show because tagged neither counts calls nor returns overlong text.
TEST(StatusSummary, ShortNameIsAskedOnlyForAShownModelAndItsResultIsCut) {
    int calls = 0;
    StatusSummary::ShortName counting = [&](const std::string& name,
                                            const std::optional<std::string>& quant) {
        ++calls;
        return tagged(name, quant);
    };
    // Three ways to have no model to show: no engine at all, an idle engine that does hold a
    // model, and a ready engine without one.
    for (const auto& e : {std::optional<EngineSnapshot>{}, std::optional{engine(Phase::idle)},
                          std::optional{engine(Phase::ready, std::nullopt)}}) {
        // The returned texts are ignored; only the number of callback calls matters here.
        StatusSummary::headline(e, counting);
        StatusSummary::accessibilityLabel("N", e, std::nullopt, counting);
    }
    EXPECT_EQ(calls, 0);

    // Returns 40 letters with whitespace around them whatever the input. The expected 31 letters
    // and ellipsis show that trimming and the limit of 32 apply after the callback, so a callback
    // need not do either.
    StatusSummary::ShortName longName = [](const std::string&, const std::optional<std::string>&) {
        return " " + repeat("n", 40) + "\n";
    };
    EXPECT_EQ(StatusSummary::modelName(engine(Phase::ready), longName), repeat("n", 31) + ellipsis);
}

// Follows seven models through filtering, titles, details and order. "k" is left out because its
// last value says it needs a key. "l3" has an unknown fourth value and is therefore sorted with
// the local models. A local row shows its quant as detail, a host row shows the host name and a
// remote row shows "OpenRouter".
TEST(StatusSummary, SwitchRowsDetailsAndFilter) {
    // The values are, by position, id, name, quant, place, host name and whether a key is needed.
    // A model without a name is listed under its id, as "l2" shows.
    std::vector<ListedModel> models{
        {"k", "Needs Key", {}, "remote", {}, true},
        {"r", "Remote", "remote", "remote"},
        {"h1", "Host One", "Q8_0", "host", "box"},
        {"h2", "Host Two", {}, "host"},
        {"l1", "Local One", "Q4_K_M"},
        {"l2", {}, "", "local", {}, false},
        {"l3", "Local Three", "remote", "weird"},
    };
    // Passing "h2" as current marks that row but does not move it, since all six usable rows fit
    // within 20.
    auto result = StatusSummary::switchRows(models, "h2", 20, tagged);
    // The model left out for needing a key is not counted as one more to show.
    EXPECT_EQ(result.more, 0);
    EXPECT_EQ(result.rows, (std::vector<Row>{
                               {"l2", "l2", std::nullopt, false},
                               {"l1", "Local One [Q4_K_M]", "Q4_K_M", false},
                               {"l3", "Local Three", std::nullopt, false},
                               {"h1", "Host One [Q8_0]", "box", false},
                               {"h2", "Host Two", "a remote host", true},
                               {"r", "Remote", "OpenRouter", false},
                           }));
}

// The sort compares four things in turn: local before remote, then title with numbers by value and
// case ignored, then detail by code point with no detail first, then list position. Each case ties
// on the earlier keys to reach the one it names.
TEST(StatusSummary, SwitchRowsOrder) {
    // Titles from the name alone, so that rows differing only in quant really tie on title.
    auto nameOnly = [](const std::string& name, const std::optional<std::string>&) { return name; };
    // Collects ids, not titles, because tied rows have the same title and only the id tells them
    // apart. The limit of 20 is larger than every list here, so nothing is cut.
    auto titles = [&](const std::vector<ListedModel>& models) {
        std::vector<std::string> out;
        for (const auto& r : StatusSummary::switchRows(models, std::nullopt, 20, nameOnly).rows) {
            out.push_back(r.id);
        }
        return out;
    };
    // In "local before remote", "Zulu" comes first despite its title because it is local. The
    // other two tie on "Alpha", and their details "OpenRouter" and "a remote host" put "r" ahead,
    // as capital O is 79 and small a is 97.
    struct Case {
        const char* what;
        std::vector<ListedModel> models;
        std::vector<std::string> ids;
    } cases[] = {
        {"9 before 10", {{"10", "Model 10"}, {"9", "Model 9"}, {"2", "Model 2"}}, {"2", "9", "10"}},
        {"a before B", {{"B", "Beta"}, {"a", "alpha"}, {"C", "Charlie"}}, {"a", "B", "C"}},
        {"local before remote",
         {{"r", "Alpha", {}, "remote"}, {"h", "Alpha", {}, "host"}, {"l", "Zulu"}},
         {"l", "r", "h"}},
        {"equal titles by detail",
         {{"q8", "Same", "Q8_0"}, {"none", "Same"}, {"q4", "Same", "Q4_K_M"}},
         {"none", "q4", "q8"}},
        {"case-only title difference falls to detail",
         {{"x2", "same", "b"}, {"x1", "SAME", "a"}},
         {"x1", "x2"}},
        {"detail in code point order, capitals first",
         {{"small", "Same", {}, "host", "a"}, {"capital", "Same", {}, "host", "B"}},
         {"capital", "small"}},
        {"equal in both keep list order",
         {{"third", "T"}, {"first", "t"}, {"second", "T"}},
         {"third", "first", "second"}},
    };
    for (const auto& c : cases) EXPECT_EQ(titles(c.models), c.ids) << c.what;
}

// Checks which rows survive the limit and how the rest are counted. The current model must stay
// visible whenever at least one row is allowed.
TEST(StatusSummary, SwitchRowsLimit) {
    // 25 usable models named "Model 01" to "Model 25", listed backwards, plus one needing a key.
    std::vector<ListedModel> models;
    // The backward order means that ascending ids in the result can only come from sorting.
    for (int i = 25; i >= 1; --i) {
        std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        models.push_back({"id" + n, "Model " + n});
    }
    // Its title would sort before all the others, so it would take the first place if filtering
    // happened after the cut.
    models.push_back({"keyed", "Model 00", {}, {}, {}, true});
    auto ids = [](const StatusSummary::SwitchRows& r) {
        std::vector<std::string> out;
        for (const auto& row : r.rows) out.push_back(row.id);
        return out;
    };
    // Builds "id01" up to the given number, with the same zero padding as the models above.
    auto firstIds = [](int n) {
        std::vector<std::string> out;
        for (int i = 1; i <= n; ++i) out.push_back((i < 10 ? "id0" : "id") + std::to_string(i));
        return out;
    };

    // "id23" lies beyond the first 20, so it takes the last place and pushes out "id20". The
    // result is 19 leading rows plus the current one, and 25 - 20 leaves 5 more.
    auto beyond = StatusSummary::switchRows(models, "id23", 20, tagged);
    auto expected = firstIds(19);
    expected.push_back("id23");
    EXPECT_EQ(ids(beyond), expected);
    EXPECT_TRUE(beyond.rows.back().current);
    EXPECT_EQ(beyond.more, 5);

    // A limit of zero or less gives no rows and counts all 25 as more, even with a current model.
    // With a limit of 1 the only place goes to the current "id25". A current model that needs a
    // key is not brought back. With a limit of 30 the count stays at 0 and does not become
    // negative.
    struct Case {
        std::optional<std::string> current;
        std::int64_t limit;
        std::vector<std::string> ids;
        std::int64_t more;
    } cases[] = {
        {"id23", 0, {}, 25},
        {"id23", -4, {}, 25},
        {std::nullopt, 20, firstIds(20), 5},
        {"id05", 20, firstIds(20), 5},
        {"keyed", 20, firstIds(20), 5},
        {"id25", 1, {"id25"}, 24},
        {"id02", 30, firstIds(25), 0},
        {"id02", 25, firstIds(25), 0},
    };
    for (const auto& c : cases) {
        auto r = StatusSummary::switchRows(models, c.current, c.limit, tagged);
        EXPECT_EQ(ids(r), c.ids) << c.current.value_or("-") << " limit " << c.limit;
        EXPECT_EQ(r.more, c.more) << c.current.value_or("-") << " limit " << c.limit;
    }
    EXPECT_EQ(StatusSummary::switchRows({}, "x", 20, tagged), (StatusSummary::SwitchRows{{}, 0}));
}

// Covers four functions over one Status. An error text gives "Not running" even if the first value
// is true. The sixth value, when set, decides isOn in place of the first, so a listening server
// can read as off and a stopped one as on. The listening line needs a port, while the base URL can
// come from the status itself or be built from the port.
TEST(ServerText, Texts) {
    using ServerText::Status;
    using S = std::optional<std::string>;
    // The last line of every example, kept in one place. It starts with two spaces to line up with
    // the headers and has no backslash at the end, since no line follows it.
    const std::string json =
        R"(  -d '{"model": "local", "messages": [{"role": "user", "content": "Hello"}]}')";
    struct Case {
        std::optional<Status> s;
        bool on;
        // These are unset together when the server is off, but not otherwise: the last row has a
        // URL and no port, so it has a base and an example but no line. A request count of 0 is
        // not shown, 1 reads "1 request" and 2 reads "2 requests".
        S line, base, example;
    } cases[] = {
        {std::nullopt, false, {}, {}, {}},
        {Status{false}, false, {}, {}, {}},
        {Status{false, 8080, "", {}, "http://x/v1"}, false, {}, {}, {}},
        {Status{false, {}, "port 8080 in use", {}, {}, true},
         true,
         "Not running: port 8080 in use",
         {},
         {}},
        {Status{true}, true, {}, {}, {}},
        {Status{true, {}, "odd"}, true, "Not running: odd", {}, {}},
        {Status{true, 8080, {}, 0, {}, false}, false, "Listening on 127.0.0.1:8080",
         "http://127.0.0.1:8080/v1",
         "curl http://127.0.0.1:8080/v1/chat/completions \\\n"
         "  -H 'Content-Type: application/json' \\\n" +
             json},
        {Status{true, 8080, {}, 1, "", {}, ""}, true,
         "Listening on 127.0.0.1:8080 \u00B7 1 request", "http://127.0.0.1:8080/v1",
         "curl http://127.0.0.1:8080/v1/chat/completions \\\n"
         "  -H 'Content-Type: application/json' \\\n" +
             json},
        {Status{true, 1234, {}, 2, "http://localhost:1234/api/v1", {}, "sk-local"}, true,
         "Listening on 127.0.0.1:1234 \u00B7 2 requests", "http://localhost:1234/api/v1",
         "curl http://localhost:1234/api/v1/chat/completions \\\n"
         "  -H 'Content-Type: application/json' \\\n"
         "  -H 'Authorization: Bearer sk-local' \\\n" +
             json},
        {Status{true, {}, {}, 7, "http://u/v1"},
         true,
         {},
         "http://u/v1",
         "curl http://u/v1/chat/completions \\\n  -H 'Content-Type: application/json' \\\n" + json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.value_or("-") + " / " + c.base.value_or("-"));
        EXPECT_EQ(ServerText::isOn(c.s), c.on);
        EXPECT_EQ(ServerText::statusLine(c.s), c.line);
        EXPECT_EQ(ServerText::baseURL(c.s), c.base);
        EXPECT_EQ(ServerText::exampleRequest(c.s), c.example);
    }
}

// The example is meant to be pasted into a shell, so a URL with special characters is put in
// single quotes, where $(id) and & are plain text. A single quote inside is written as '\'' to
// close, escape and reopen the quoting. The path is added before quoting, which keeps the whole
// URL one word. A plain URL stays unquoted.
TEST(ServerText, ExampleRequestKeepsBackendTextsOneShellWord) {
    using ServerText::Status;
    const std::string header = "  -H 'Content-Type: application/json' \\\n";
    struct Case {
        Status s;
        std::string firstLines;
    } cases[] = {
        {Status{true, {}, {}, {}, "http://127.0.0.1:1/v1?a=1&b=$(id)"},
         "curl 'http://127.0.0.1:1/v1?a=1&b=$(id)/chat/completions' \\\n" + header},
        {Status{true, {}, {}, {}, "http://h/it's; rm -rf ~"},
         "curl 'http://h/it'\\''s; rm -rf ~/chat/completions' \\\n" + header},
        {Status{true, 9, {}, {}, {}, {}, "k'; touch /tmp/x; echo '"},
         "curl http://127.0.0.1:9/v1/chat/completions \\\n" + header +
             "  -H 'Authorization: Bearer k'\\''; touch /tmp/x; echo '\\''' \\\n"},
    };
    for (const auto& c : cases) {
        auto text = ServerText::exampleRequest(c.s);
        // Must be an ASSERT, because the next line reads through the optional.
        ASSERT_TRUE(text.has_value());
        // Compares only the start of the text; the JSON body that follows is checked in the test
        // above.
        EXPECT_EQ(text->substr(0, c.firstLines.size()), c.firstLines);
    }
}

// The page writes the same sizes (its browser tests read the same table): one unit, one number.
TEST(DraftersText, SizeAsThePageWritesIt) {
    // The build supplies the folder through NIMBAL_FIXTURES_DIR. If the file cannot be read, parse
    // throws and the test fails.
    std::ifstream in(std::string(NIMBAL_FIXTURES_DIR) + "/sizes/sizes.json");
    const auto table = nlohmann::json::parse(in);
    // Guards against a table that has lost its rows, with which the loop below would pass without
    // checking much.
    ASSERT_GE(table["cases"].size(), 20u);
    for (const auto& c : table["cases"])
        EXPECT_EQ(DraftersText::size(c[0].get<double>()), c[1].get<std::string>()) << c[0];
    // JSON has no way to write NaN or infinity, so these two cannot be in the shared table.
    for (double n :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(DraftersText::size(n), "");
}

// Texts appear only for the engine name "quold" in the ready phase with a known state, matched
// with exact case. Every other mix gives no warning, no detail and no action. Of the states with a
// warning, "missing" offers a download, "reload" offers a reload, and the others offer nothing to
// press.
TEST(DraftersText, EveryState) {
    using S = std::optional<std::string>;
    // Builds a ready engine with a model unless another phase is passed, so a case sets only what
    // it is about.
    auto ready = [](Drafters::Loaded loaded, std::optional<Drafters::Job> job = std::nullopt,
                    Phase phase = Phase::ready) {
        EngineSnapshot e = engine(phase);
        e.drafters = Drafters{std::move(loaded), std::move(job)};
        return std::optional{e};
    };
    // The 20% stands in when no gain is given. A given gain is turned into a percent and rounded,
    // so 0.125 is 12.5 and shows as 13%.
    const S slower = "Running without drafters, about 20% slower";
    // While building, the received amount and the total are each taken from the job first and then
    // from loaded, with loaded.download as the last choice for the total. So 50 of 200, 75 of 300
    // and 100 of 400 all show 25%, and 1 of 8 shows 13%. A total of zero gives no percent. The
    // percent is held at 100 from above but not from below, as the -20% case records.
    struct Case {
        const char* what;
        std::optional<EngineSnapshot> e;
        S warning, detail;
        Action action;
    } cases[] = {
        {"no engine", std::nullopt, {}, {}, Action::none()},
        {"no drafters", engine(Phase::ready), {}, {}, Action::none()},
        {"no loaded",
         [] {
             // Has a job but nothing loaded, which the helper above cannot build. The job alone
             // produces no text.
             auto e = engine(Phase::ready);
             e.drafters = Drafters{std::nullopt, Drafters::Job{true}};
             return std::optional{e};
         }(),
         {},
         {},
         Action::none()},
        {"missing", ready({"quold", "missing"}), slower, {}, Action::get("Get Drafters (1.7 GB)")},
        {"missing with size and gain",
         ready({"quold", "missing", 0.35, 500000000}),
         "Running without drafters, about 35% slower",
         {},
         Action::get("Get Drafters (500 MB)")},
        {"missing while loading",
         ready({"quold", "missing"}, {}, Phase::loading),
         {},
         {},
         Action::none()},
        {"missing on error", ready({"quold", "missing"}, {}, Phase::error), {}, {}, Action::none()},
        {"other engine", ready({"llama", "missing"}), {}, {}, Action::none()},
        {"no engine name", ready({{}, "missing"}), {}, {}, Action::none()},
        {"no state", ready({"quold"}), {}, {}, Action::none()},
        {"working", ready({"quold", "ready"}), {}, {}, Action::none()},
        {"state in other case", ready({"quold", "Missing"}), {}, {}, Action::none()},
        {"reload", ready({"quold", "reload", 0.2}), slower, {}, Action::reload()},
        {"unsupported", ready({"quold", "unsupported", 0.125}),
         "Running without drafters, about 13% slower",
         "This quold cannot get them: update the app with your package manager or Check for "
         "Updates\u2026",
         Action::none()},
        {"queued", ready({"quold", "queued"}), slower, "Getting drafters next", Action::none()},
        {"queued, empty wait", ready({"quold", "queued"}, Drafters::Job{{}, {}, {}, {}, ""}),
         slower, "Getting drafters next", Action::none()},
        {"queued behind", ready({"quold", "queued"}, Drafters::Job{{}, {}, {}, {}, "Llama 3"}),
         slower, "Getting drafters next, Llama 3", Action::none()},
        {"building, nothing known", ready({"quold", "building"}), slower, "Getting drafters",
         Action::none()},
        {"building from job",
         ready({"quold", "building", {}, 400, 10, 300}, Drafters::Job{{}, {}, 50, 200}), slower,
         "Getting drafters: 25%", Action::none()},
        {"building, job without total uses loaded.total",
         ready({"quold", "building", {}, 400, 10, 300}, Drafters::Job{{}, {}, 75}), slower,
         "Getting drafters: 25%", Action::none()},
        {"building, then loaded.download",
         ready({"quold", "building", {}, 400, 10}, Drafters::Job{{}, {}, 100}), slower,
         "Getting drafters: 25%", Action::none()},
        {"building, received from loaded", ready({"quold", "building", {}, {}, 1, 8}), slower,
         "Getting drafters: 13%", Action::none()},
        {"building, zero total", ready({"quold", "building", {}, {}, 5, 0}), slower,
         "Getting drafters", Action::none()},
        {"building, over the total", ready({"quold", "building", {}, {}, 500, 100}), slower,
         "Getting drafters: 100%", Action::none()},
        {"building, negative received", ready({"quold", "building", {}, {}, -20, 100}), slower,
         "Getting drafters: -20%", Action::none()},
        {"building, absurd gain", ready({"quold", "building", 1e300}),
         "Running without drafters, about 9223372036854775807% slower", "Getting drafters",
         Action::none()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DraftersText::warning(c.e), c.warning);
        EXPECT_EQ(DraftersText::detail(c.e), c.detail);
        EXPECT_EQ(DraftersText::action(c.e), c.action);
    }
}

// Two actions are equal only if both their kind and their title match. The table above depends on
// this: without it, a wrong size in a button title would go unnoticed.
TEST(DraftersText, ActionEquality) {
    EXPECT_EQ(Action::get("a"), Action::get("a"));
    EXPECT_NE(Action::get("a"), Action::get("b"));
    EXPECT_NE(Action::get(""), Action::none());
    EXPECT_NE(Action::reload(), Action::none());
}

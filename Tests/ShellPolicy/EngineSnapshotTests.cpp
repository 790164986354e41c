/*
 * Checks how the engine's JSON answers become typed values through decodeJsonText. EngineSnapshot
 * is decoded leniently: a bad member is dropped and the others survive, and only text that is no
 * JSON object fails. ModelList and the nested records are strict, so one bad field fails the whole
 * record or list. The tests also pin down equality through the nested optionals and the mapping
 * between Phase and its text.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/EngineSnapshot.h"

using namespace nimbal;
using Phase = EngineSnapshot::Phase;
using Model = EngineSnapshot::Model;
using Drafters = EngineSnapshot::Drafters;

namespace {

EngineSnapshot decodeSnapshot(const char* text) {
    auto decoded = decodeJsonText<EngineSnapshot>(text);
    EXPECT_TRUE(decoded.hasValue()) << text << ": " << decoded.error().reason;
    return decoded.hasValue() ? decoded.value() : EngineSnapshot{Phase::error, "not decoded"};
}

}  // namespace

TEST(EngineSnapshot, DecodesAFullAnswer) {
    // Unknown members ("extra", and "size" within the model) are ignored. Whole JSON numbers land
    // in floating-point fields, so 1700000000 has to equal 1.7e9.
    auto e = decodeSnapshot(R"({
        "status": "ready", "message": "ok", "percent": 100, "generating": true, "extra": [1],
        "model": {"id": "m1", "name": "Model One", "quant": "Q4_K_M", "backend": "host", "size": 3},
        "drafters": {
            "loaded": {"engine": "quold", "state": "building", "gain": 0.35, "download": 1700000000,
                       "received": 10, "total": 20.5},
            "job": {"active": true, "id": "j", "received": 5, "total": 8, "waiting": "m2"}
        }})");
    EngineSnapshot expected{Phase::ready,
                            "ok",
                            100.0,
                            Model{"m1", "Model One", "Q4_K_M", "host"},
                            true,
                            Drafters{Drafters::Loaded{"quold", "building", 0.35, 1.7e9, 10, 20.5},
                                     Drafters::Job{true, "j", 5, 8, "m2"}}};
    EXPECT_EQ(e, expected);
}

TEST(EngineSnapshot, ToleratesBadMembersOneByOne) {
    const Model m{"m"};
    // A missing, unknown or wrongly typed status falls back to idle, and names are case-sensitive,
    // so "Ready" is idle too. For the other members null, absent and wrongly typed all end as an
    // empty optional: with "percent":"49" the percent is lost but loading stays. An empty object
    // is different: "drafters":{} gives a Drafters that is present with nothing in it.
    struct Case {
        const char* json;
        EngineSnapshot expected;
    } cases[] = {
        {"{}", {Phase::idle}},
        {R"({"error":"no such route","code":404})", {Phase::idle}},
        {R"({"status":"loading"})", {Phase::loading}},
        {R"({"status":"error"})", {Phase::error}},
        {R"({"status":"Ready","model":{"id":"m"}})", {Phase::idle, {}, {}, m}},
        {R"({"status":"busy","percent":3})", {Phase::idle, {}, 3.0}},
        {R"({"status":2,"message":"x"})", {Phase::idle, "x"}},
        {R"({"status":null,"message":null,"percent":null,"model":null,"generating":null,
             "drafters":null})",
         {Phase::idle}},
        {R"({"status":"loading","percent":"49","message":7,"generating":1})", {Phase::loading}},
        {R"({"status":"loading","percent":49.5})", {Phase::loading, {}, 49.5}},
        // A model without an id is dropped; the other members keep their values.
        {R"({"status":"ready","model":{"name":"n"},"generating":false})",
         {Phase::ready, {}, {}, {}, false}},
        {R"({"status":"ready","model":{"id":"m","quant":4}})", {Phase::ready}},
        {R"({"status":"ready","model":"m"})", {Phase::ready}},
        // One bad member deep inside drops the drafters as a whole.
        {R"({"status":"ready","model":{"id":"m"},"drafters":{"loaded":{"gain":"0.2"},
             "job":{"active":true}}})",
         {Phase::ready, {}, {}, m}},
        {R"({"status":"ready","drafters":{"job":{"total":"8"}}})", {Phase::ready}},
        {R"({"status":"ready","drafters":{"loaded":[]}})", {Phase::ready}},
        {R"({"status":"ready","drafters":{"loaded":null,"job":{}}})",
         {Phase::ready, {}, {}, {}, {}, Drafters{std::nullopt, Drafters::Job{}}}},
        {R"({"status":"ready","drafters":{}})", {Phase::ready, {}, {}, {}, {}, Drafters{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeSnapshot(c.json), c.expected) << c.json;
}

TEST(EngineSnapshot, FailsOnlyWhenNotAnObject) {
    // Covers valid JSON of other kinds as well as text that is cut off or empty. By contrast {} is
    // an object and decodes to idle.
    for (const char* text : {"[]", "\"ready\"", "null", "3", "{", ""}) {
        EXPECT_FALSE(decodeJsonText<EngineSnapshot>(text).hasValue()) << text;
    }
}

TEST(EngineSnapshot, EqualityCoversNestedFields) {
    // Every optional is filled here because the edits below reach through e.model-> and
    // e.drafters->loaded->, which would be undefined on an empty optional.
    const EngineSnapshot base{Phase::loading,
                              "m",
                              49.0,
                              Model{"a", "n", "q", "b"},
                              false,
                              Drafters{Drafters::Loaded{"quold", "missing", 0.2, 1, 2, 3},
                                       Drafters::Job{true, "j", 1, 2, "w"}}};
    // Applies one edit to a copy, so base stays as it was for the next variant.
    auto changed = [&](auto edit) {
        EngineSnapshot e = base;
        edit(e);
        return e;
    };
    // An unedited copy has to be equal; otherwise the inequalities below would prove nothing.
    EXPECT_EQ(base, changed([](EngineSnapshot&) {}));
    // Each variant differs from base in one place, at depths from the top level down to a field
    // inside drafters. Two of them empty an optional instead of changing its value. A field added
    // to these types needs its own variant to be covered.
    EngineSnapshot variants[] = {
        changed([](EngineSnapshot& e) { e.percent = 49.5; }),
        changed([](EngineSnapshot& e) { e.status = Phase::ready; }),
        changed([](EngineSnapshot& e) { e.message.reset(); }),
        changed([](EngineSnapshot& e) { e.model->backend = "remote"; }),
        changed([](EngineSnapshot& e) { e.generating = true; }),
        changed([](EngineSnapshot& e) { e.drafters->loaded->gain = 0.3; }),
        changed([](EngineSnapshot& e) { e.drafters->job->waiting = "v"; }),
        changed([](EngineSnapshot& e) { e.drafters->job.reset(); }),
    };
    for (const auto& v : variants) EXPECT_NE(base, v);
}

TEST(ModelList, DecodesStrictly) {
    // Only id is required. A null name counts as absent, and unknown members are ignored in the
    // list as well as in its elements.
    auto list = decodeJsonText<ModelList>(R"({"models":[
        {"id":"a"},
        {"id":"b","name":"B","quant":"Q8_0","backend":"host","hostName":"box","needsKey":false,
         "unknown":{}},
        {"id":"c","name":null,"needsKey":true}
    ],"total":3})");
    ASSERT_TRUE(list.hasValue()) << list.error().reason;
    EXPECT_EQ(list.value(),
              (ModelList{{ListedModel{"a"}, ListedModel{"b", "B", "Q8_0", "host", "box", false},
                          ListedModel{"c", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      true}}}));

    // An empty array is a valid list, unlike a missing or null "models", which fails in the next
    // test.
    auto empty = decodeJsonText<ModelList>(R"({"models":[]})");
    ASSERT_TRUE(empty.hasValue());
    EXPECT_TRUE(empty.value().models.empty());
}

TEST(ModelList, OneBadElementFailsTheList) {
    // inReason is a part the error text must contain, so a failure can be traced to its place.
    // Elements are counted from 0: in the first row the second model lacks its id, hence "element
    // 1".
    struct Case {
        const char* json;
        const char* inReason;
    } cases[] = {
        {R"({"models":[{"id":"a"},{"name":"no id"}]})", "element 1"},
        {R"({"models":[{"id":"a","needsKey":1}]})", "needsKey"},
        {R"({"models":[{"id":"a","hostName":false}]})", "hostName"},
        {R"({"models":[{"id":7}]})", "id"},
        {R"({"models":["a"]})", "element 0"},
        {R"({"models":{"id":"a"}})", "models"},
        {R"({"models":null})", "models"},
        {R"({})", "models"},
        {R"([{"id":"a"}])", "object"},
    };
    for (const auto& c : cases) {
        auto list = decodeJsonText<ModelList>(c.json);
        ASSERT_FALSE(list.hasValue()) << c.json;
        EXPECT_NE(list.error().reason.find(c.inReason), std::string::npos)
            << c.json << " -> " << list.error().reason;
    }
}

// Decoded on their own, these records fail on the same kind of input that a snapshot survives. The
// leniency therefore belongs to the snapshot, which drops the failed record.
TEST(EngineSnapshot, StrictNestedRecordsOnTheirOwn) {
    EXPECT_FALSE(decodeJsonText<Model>(R"({"name":"x"})").hasValue());
    EXPECT_FALSE(decodeJsonText<Model>(R"({"id":"x","backend":1})").hasValue());
    EXPECT_FALSE(decodeJsonText<Drafters>(R"({"loaded":3})").hasValue());
    EXPECT_FALSE(decodeJsonText<Drafters::Job>(R"({"active":"yes"})").hasValue());
    EXPECT_FALSE(decodeJsonText<Drafters::Loaded>(R"({"download":"1"})").hasValue());
    // Numbers are not checked for range: a huge download and a negative total come through
    // unchanged, and the absent members stay empty.
    auto loaded = decodeJsonText<Drafters::Loaded>(R"({"download":1e40,"total":-2})");
    ASSERT_TRUE(loaded.hasValue());
    EXPECT_EQ(loaded.value(), (Drafters::Loaded{{}, {}, {}, 1e40, {}, -2.0}));
}

TEST(EngineSnapshot, PhaseRawValues) {
    // Each phase must survive the trip to text and back. The list is written by hand, so a new
    // phase has to be added here.
    for (Phase p : {Phase::idle, Phase::loading, Phase::ready, Phase::error}) {
        EXPECT_EQ(phaseFromRawValue(rawValue(p)), p);
    }
    EXPECT_EQ(rawValue(Phase::loading), "loading");
    // Unknown text gives nullopt here, while the snapshot decoder turns an unknown status into
    // idle.
    EXPECT_EQ(phaseFromRawValue("READY"), std::nullopt);
}

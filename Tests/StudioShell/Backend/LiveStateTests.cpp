/*
 * Runs LiveState against a real Backend whose host is a scripted host.js under node, and checks
 * what state it holds, what it asks the host for and when it notifies its observer. A test sets
 * the host's answer for a route, drives the live state, then compares the requests the host
 * counted with the state held and the number of notices. Control requests under /test/ go through
 * the same Backend as the live state's own. Replies arrive on the main loop, so a test has to run
 * that loop before it can see an effect. A count going up shows only that a request reached the
 * host. Tests that check for no change therefore wait for a later event as well.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/BackendEnvironment.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/Harness/BackendHarness.h"
#include "StudioShell/platform/MainQueue.h"
#include "Support/TestSupport.h"

namespace nimbal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::runMainLoopFor;
using test::runMainLoopUntil;

const std::filesystem::path kHostDir = std::filesystem::path(NIMBAL_FIXTURES_DIR) / "livestate";

// Any JSON reply, as it came.
struct Raw {
    // Decoding accepts whatever JSON arrives, so an error that reaches ask() comes from the
    // request and not from the shape of the answer.
    json value;
    static Decoded<Raw> decode(const json& j) { return Raw{j}; }
};

class LiveStateTest : public ::testing::Test {
protected:
    // The backend is started and waited for before the live state gets it, so a test can send
    // requests at once. The observer is added last, which leaves notified at 0 until the test
    // itself acts.
    void SetUp() override {
        Backend::Options options;
        options.plan = []() -> Expected<Backend::LaunchPlan, BackendError> {
            return Backend::LaunchPlan{test::nodePath(),
                                       {(kHostDir / "host.js").string()},
                                       kHostDir.string(),
                                       processEnvironment()};
        };
        backend = std::make_shared<Backend>(std::move(options));
        ASSERT_TRUE(test::startAndWait(*backend).hasValue());
        live->setBackend(backend);
        live->observe([this] { ++notified; });
    }
    // The backend is stopped here, with the main loop run until that is done, and a failed stop
    // fails the test.
    void TearDown() override { EXPECT_TRUE(test::stopAndWait(*backend)); }

    // Turns an asynchronous request into a blocking one by running the main loop until the reply
    // callback has fired. Other work queued on the loop, including the live state's replies, may
    // run meanwhile. A failed request gives a null json and not a test failure; only a reply that
    // never comes is reported.
    json ask(const std::string& path, const std::string& method,
             std::optional<json> body = std::nullopt) {
        std::optional<Expected<Raw, RequestError>> reply;
        backend->request<Raw>(path, method, std::move(body),
                              [&](Expected<Raw, RequestError> r) { reply = std::move(r); });
        EXPECT_TRUE(runMainLoopUntil([&] { return reply.has_value(); }));
        if (!reply || !reply->hasValue()) return json();
        return reply->value().value;
    }
    // How many requests the host has seen on `route` ("GET /api/state").
    int count(const std::string& route) {
        // A route the host has not seen is missing from the counts and reads as 0.
        return ask("/test/counts", "GET")["counts"].value(route, 0);
    }
    // Bodies come in order of arrival, so the last one belongs to the newest request.
    json bodies(const std::string& route) {
        return ask("/test/counts", "GET")["bodies"].value(route, json::array());
    }
    // Polls for up to ten seconds, each poll being a request of its own. It is satisfied by n or
    // more, so a test that needs an exact number compares count() afterwards. Success means that
    // the host has seen the request, not that the live state has handled its answer.
    bool waitForCount(const std::string& route, int n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(route) >= n) return true;
            runMainLoopFor(10ms);
        }
        return false;
    }
    // Sets the answer the host gives on the route from now on, until it is set again. The body
    // travels as a string, which lets a test script text that is not JSON at all.
    void reply(const std::string& route, const std::string& text, int status = 200,
               std::optional<std::string> tag = std::nullopt) {
        json body{{"route", route}, {"body", text}, {"status", status}};
        if (tag) body["tag"] = *tag;
        ask("/test/reply", "POST", std::move(body));
    }
    // While a route is held, its requests are counted but not answered, so a test can act with a
    // read known to be in flight. Turning it off lets the waiting answers go.
    void hold(const std::string& route, bool on) {
        ask("/test/hold", "POST", json{{"route", route}, {"on", on}});
    }
    // A later event for checks of absence: what the live state queued on the main loop has
    // run, and a request sent after everything it sent has been answered and delivered.
    void settle() {
        // The first turn drains what was already queued and then makes a round trip to the host;
        // the second drains what the answers delivered during that trip have queued in turn.
        for (int turn = 0; turn < 2; ++turn) {
            bool done = false;
            MainQueue::post([&] { done = true; });
            ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
            if (turn == 0) ask("/test/counts", "GET");
        }
    }
    // Depends on refreshEngine running its callback for a failed read too; the tests with bad
    // replies would otherwise time out here.
    void refreshEngineAndWait() {
        bool done = false;
        live->refreshEngine([&] { done = true; });
        ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
    }

    std::shared_ptr<Backend> backend;
    std::shared_ptr<LiveState> live = std::make_shared<LiveState>();
    int notified = 0;
};

// Holding the first read keeps it in flight while three more reports come in. They must lead to
// one read between them, sent once the first is answered.
TEST_F(LiveStateTest, GeneratingReportsCoalesceIntoOneFurtherRead) {
    reply("GET /api/state", R"({"status":"ready","generating":true,"model":{"id":"m"}})");
    hold("GET /api/state", true);

    live->generatingChanged(true);
    ASSERT_TRUE(waitForCount("GET /api/state", 1));
    for (int i = 0; i < 3; ++i) live->generatingChanged(true);
    settle();
    EXPECT_EQ(count("GET /api/state"), 1) << "no second read while one is in flight";
    EXPECT_EQ(notified, 0) << "with no snapshot yet there is nothing to update quickly";

    hold("GET /api/state", false);
    ASSERT_TRUE(waitForCount("GET /api/state", 2));
    // A direct read, answered after the coalesced one: by then that answer was handled.
    refreshEngineAndWait();
    // The three are the held read, the coalesced one and the direct one just made.
    EXPECT_EQ(count("GET /api/state"), 3) << "only the one further coalesced read";
    ASSERT_TRUE(live->engine());
    EXPECT_EQ(live->engine()->generating, true);
    EXPECT_EQ(notified, 1) << "the second, identical answer changes nothing";

    // Once both reads are done the next report reads again.
    live->generatingChanged(true);
    EXPECT_TRUE(waitForCount("GET /api/state", 4));
}

// With the route held, no answer can arrive, so the notices counted up to its release come from
// the reports themselves.
TEST_F(LiveStateTest, GeneratingUpdatesTheSnapshotAtOnce) {
    reply("GET /api/state", R"({"status":"ready"})");
    refreshEngineAndWait();
    ASSERT_EQ(notified, 1);
    hold("GET /api/state", true);

    live->generatingChanged(false);  // absent -> false
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(live->engine()->generating, false);
    live->generatingChanged(false);  // already says so
    EXPECT_EQ(notified, 2);
    live->generatingChanged(true);
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(live->engine()->status, EngineSnapshot::Phase::ready);

    hold("GET /api/state", false);
    // One read came from the refresh at the start, one from the first report, and one stands for
    // the two reports made while that was in flight.
    ASSERT_TRUE(waitForCount("GET /api/state", 3));
    // The full snapshot follows and says generating is absent again.
    EXPECT_TRUE(runMainLoopUntil([&] { return !live->engine()->generating.has_value(); }));
}

// Equality of the whole snapshot decides whether observers hear of a read: 40 then 40 is silent,
// 40 then 41 notifies. Text that does not parse leaves 41 in place.
TEST_F(LiveStateTest, FailedEngineReadKeepsSnapshotAndStillCallsBack) {
    reply("GET /api/state", R"({"status":"loading","percent":40})");
    refreshEngineAndWait();
    EXPECT_EQ(notified, 1);
    refreshEngineAndWait();
    EXPECT_EQ(notified, 1) << "an equal snapshot does not notify";
    reply("GET /api/state", R"({"status":"loading","percent":41})");
    refreshEngineAndWait();
    EXPECT_EQ(notified, 2) << "every field counts, percent included";

    reply("GET /api/state", "not json");
    refreshEngineAndWait();
    EXPECT_EQ(notified, 2);
    ASSERT_TRUE(live->engine());
    EXPECT_EQ(live->engine()->percent, 41);
}

TEST_F(LiveStateTest, ErrorRepliesKeepTheLastGoodState) {
    reply("GET /api/state", R"({"status":"ready","model":{"id":"m-1"}})");
    refreshEngineAndWait();
    ASSERT_EQ(notified, 1);
    ServerText::Status known{true};
    known.enabled = true;
    live->serverChanged(known);
    ASSERT_EQ(notified, 2);

    // Bodies that would read as "no model loaded" and "not listening" were they good.
    for (int status : {500, 404, 503}) {
        SCOPED_TRACE(status);
        // This is well-formed JSON, so the status code is what has to keep it from replacing the
        // snapshot.
        reply("GET /api/state", R"({"error":"the engine is busy"})", status);
        refreshEngineAndWait();
        ASSERT_TRUE(live->engine());
        ASSERT_TRUE(live->engine()->model);
        EXPECT_EQ(live->engine()->model->id, "m-1");

        reply("GET /api/openai", R"({"listening":false,"error":"down"})", status);
        // refreshServer takes no callback, so the count before it is what shows that its request
        // has gone out.
        const int before = count("GET /api/openai");
        live->refreshServer();
        ASSERT_TRUE(waitForCount("GET /api/openai", before + 1));
        // A later request on the same host answers after the failed one was handled.
        refreshEngineAndWait();
        EXPECT_EQ(live->server(), known);
        EXPECT_EQ(notified, 2);
    }

    // A switch that the host refused is read back, not taken for done.
    reply("POST /api/openai", R"({"listening":false,"enabled":false})", 500);
    reply("GET /api/openai", R"({"listening":true,"enabled":true})");
    // The loop above has already read this route three times, so the read back is recognised as
    // the one after those.
    const int reads = count("GET /api/openai");
    live->setServer(false);
    ASSERT_TRUE(waitForCount("GET /api/openai", reads + 1));
    refreshEngineAndWait();
    EXPECT_EQ(live->server()->enabled, true);
}

// Some replies leave out enabled and localKey. Those two are then carried over from the status
// already held, while the other fields come from the reply.
TEST_F(LiveStateTest, ServerAnnouncementsKeepEnabledAndLocalKey) {
    ServerText::Status known{true};
    known.port = 4321;
    known.enabled = true;
    known.localKey = "key-1";
    live->serverChanged(known);
    EXPECT_EQ(notified, 1);

    reply("GET /api/openai", R"({"listening":true,"port":4321,"requests":3})");
    live->refreshServer();
    ASSERT_TRUE(runMainLoopUntil([&] { return notified == 2; }));
    // Only requests differs from what was known; enabled and localKey were not in the reply and
    // survive.
    ServerText::Status merged = known;
    merged.requests = 3;
    EXPECT_EQ(live->server(), merged);

    // Has neither enabled nor localKey, yet once merged it equals the held status, so no notice is
    // due.
    ServerText::Status sameAfterMerge{true};
    sameAfterMerge.port = 4321;
    sameAfterMerge.requests = 3;
    live->serverChanged(sameAfterMerge);
    EXPECT_EQ(notified, 2);
    // An enabled that is present, even as false, replaces the held value; only a missing one is
    // filled in.
    ServerText::Status switchedOff = sameAfterMerge;
    switchedOff.enabled = false;
    live->serverChanged(switchedOff);
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(live->server()->enabled, false);
    EXPECT_EQ(live->server()->localKey, "key-1");

    // Only reset forgets them.
    live->reset();
    EXPECT_EQ(notified, 4);
    // With nothing held there is nothing to merge, so the status is kept exactly as announced,
    // without enabled or a local key.
    live->serverChanged(sameAfterMerge);
    EXPECT_EQ(live->server(), sameAfterMerge);
}

// Each kind of state is filled before the second reset. modelsKnown has to go back to false as
// well, since an empty list alone could also be a real answer from the host.
TEST_F(LiveStateTest, ResetForgetsEverythingAndAlwaysNotifies) {
    live->reset();
    EXPECT_EQ(notified, 1) << "even when already empty";

    reply("GET /api/state", R"({"status":"ready"})");
    reply("GET /api/models", R"({"models":[{"id":"a"}]})");
    refreshEngineAndWait();
    live->refreshModels();
    ASSERT_TRUE(runMainLoopUntil([&] { return live->modelsKnown(); }));
    live->serverChanged(ServerText::Status{true});
    live->reset();
    EXPECT_FALSE(live->engine());
    EXPECT_FALSE(live->server());
    EXPECT_TRUE(live->models().empty());
    EXPECT_FALSE(live->modelsKnown());
}

// The first answer changes modelsKnown from false to true, which is worth a notice although the
// list stays empty. Until a reply is scripted, the host answers this route with an empty list.
TEST_F(LiveStateTest, FirstModelListNotifiesEvenWhenEmpty) {
    live->refreshModels();
    ASSERT_TRUE(runMainLoopUntil([&] { return notified == 1; }));
    EXPECT_TRUE(live->modelsKnown());
    EXPECT_TRUE(live->models().empty());

    live->refreshModels();
    ASSERT_TRUE(waitForCount("GET /api/models", 2));
    settle();
    EXPECT_EQ(notified, 1) << "a second empty list is no change";

    reply(
        "GET /api/models",
        R"({"models":[{"id":"m","hostName":"first"},{"id":"m","hostName":"second"},{"id":"x"}]})");
    live->refreshModels();
    ASSERT_TRUE(runMainLoopUntil([&] { return live->models().size() == 3; }));
    EXPECT_EQ(notified, 2) << "the empty list before it notified nobody";
    // Two entries share the id "m" and the first in the list wins. The lookups after it give
    // nothing for an entry without a host name, for an id in another case and for no id.
    EXPECT_EQ(live->hostName(std::string("m")), "first");
    EXPECT_EQ(live->hostName(std::string("x")), std::nullopt);
    EXPECT_EQ(live->hostName(std::string("M")), std::nullopt);
    EXPECT_EQ(live->hostName(std::nullopt), std::nullopt);

    reply("GET /api/models", "{}");  // not a model list
    live->refreshModels();
    // The fourth read is the "{}" one, after two empty lists and the list of three.
    ASSERT_TRUE(waitForCount("GET /api/models", 4));
    settle();
    EXPECT_EQ(live->models().size(), 3u);
    EXPECT_EQ(notified, 2);
    // A list that does differ, read after it, is the one further change.
    reply("GET /api/models", R"({"models":[{"id":"y"}]})");
    live->refreshModels();
    ASSERT_TRUE(runMainLoopUntil([&] { return live->models().size() == 1; }));
    EXPECT_EQ(notified, 3);
}

// The host records the tag sent with each read under "asked" and its 304 answers under
// "unchanged". Comparing both shows which list the live state claimed to hold at each read.
TEST_F(LiveStateTest, AKnownListIsAskedForByItsTagAndAnUnchangedOneIsNotSentAgain) {
    const std::string route = "GET /api/models";
    // The quotes are part of the tag, as in an HTTP entity tag, hence the raw string and the
    // escaped quotes in the expected JSON below.
    reply(route, R"({"models":[{"id":"a"},{"id":"b"}]})", 200, R"("v1")");
    live->refreshModels();
    ASSERT_TRUE(runMainLoopUntil([&] { return live->models().size() == 2; }));
    const auto version = live->modelsVersion();

    // The next openings: the host answers 304 and the list held stays, with no notice.
    for (int i = 0; i < 2; ++i) live->refreshModels();
    ASSERT_TRUE(waitForCount(route, 3));
    settle();
    auto counts = ask("/test/counts", "GET");
    EXPECT_EQ(counts["asked"][route], json::parse(R"([null, "\"v1\"", "\"v1\""])"));
    EXPECT_EQ(counts["unchanged"].value(route, 0), 2);
    EXPECT_EQ(live->models().size(), 2u);
    EXPECT_EQ(live->modelsVersion(), version);
    EXPECT_EQ(notified, 1);

    // A changed list comes whole under its new tag, which the next read sends.
    reply(route, R"({"models":[{"id":"a"},{"id":"b"},{"id":"c"}]})", 200, R"("v2")");
    live->refreshModels();
    ASSERT_TRUE(runMainLoopUntil([&] { return live->models().size() == 3; }));
    EXPECT_EQ(notified, 2);
    EXPECT_NE(live->modelsVersion(), version);
    live->refreshModels();
    ASSERT_TRUE(waitForCount(route, 5));
    settle();
    counts = ask("/test/counts", "GET");
    // The read that fetched the new list still named the old tag, as "v2" was only learned from
    // its answer.
    EXPECT_EQ(counts["asked"][route][3], R"("v1")");
    EXPECT_EQ(counts["asked"][route][4], R"("v2")");
    // Two of these answered reads naming "v1" and one the read naming "v2".
    EXPECT_EQ(counts["unchanged"].value(route, 0), 3);

    // A list that did not decode keeps neither it nor its tag; after a reset nothing is held,
    // so nothing is named.
    reply(route, "{}", 200, R"("v3")");
    live->refreshModels();
    ASSERT_TRUE(waitForCount(route, 6));
    settle();
    live->reset();
    live->refreshModels();
    ASSERT_TRUE(waitForCount(route, 7));
    counts = ask("/test/counts", "GET");
    EXPECT_EQ(counts["asked"][route][5], R"("v2")");
    EXPECT_EQ(counts["asked"][route][6], nullptr);
}

// Each action posts its body and is followed by a read of the engine, even when the answer to the
// post is not JSON. Without a GPU mode the key is left out of the body, not sent as null.
TEST_F(LiveStateTest, ActionsSendTheirBodiesAndReadTheEngine) {
    reply("POST /api/drafters", "not json");  // the answer is never inspected
    struct Case {
        const char* route;
        std::function<void()> act;
        json body;
    } cases[] = {
        {"POST /api/load", [&] { live->load("org/m1", std::nullopt); }, {{"id", "org/m1"}}},
        {"POST /api/load",
         [&] { live->load("org/m2", std::string("gpu")); },
         {{"id", "org/m2"}, {"gpuMode", "gpu"}}},
        {"POST /api/drafters", [&] { live->getDrafters("org/m2"); }, {{"id", "org/m2"}}},
        {"POST /api/unload", [&] { live->eject(); }, json::object()},
    };
    // Goes up by one for each case, so each action has to cause an engine read of its own.
    int reads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        // Two cases share the load route, so the bodies already there are counted first: 0 before
        // the first load, 1 before the second.
        const auto before = bodies(c.route).size();
        c.act();
        ASSERT_TRUE(waitForCount("GET /api/state", ++reads));
        const json sent = bodies(c.route);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back(), c.body);
    }
}

// The answer to the switch has a good status but a listening of the wrong type. It counts as
// failed, and the status is read back instead.
TEST_F(LiveStateTest, FailedServerSwitchReadsTheStatusBack) {
    ServerText::Status known{true};
    known.enabled = true;
    live->serverChanged(known);
    ASSERT_EQ(notified, 1);

    reply("POST /api/openai", R"({"listening":"not a boolean"})");
    reply("GET /api/openai", "garbage");
    live->setServer(false);
    ASSERT_TRUE(waitForCount("GET /api/openai", 1));
    // The count shows only that the read back was sent; its garbage answer must be handled before
    // the checks on state mean anything.
    settle();
    EXPECT_EQ(count("GET /api/openai"), 1);
    EXPECT_EQ(bodies("POST /api/openai"), json::array({{{"enabled", false}}}));
    EXPECT_EQ(live->server(), known) << "the failed read back changes nothing";
    EXPECT_EQ(notified, 1);

    reply("POST /api/openai", R"({"listening":false,"enabled":false})");
    live->setServer(false);
    ASSERT_TRUE(runMainLoopUntil([&] { return notified == 2; }));
    EXPECT_EQ(live->server()->enabled, false);
    // Still the one read from the failed switch, since the new status came from the answer to the
    // post.
    EXPECT_EQ(count("GET /api/openai"), 1) << "a switch that worked is not read back";
}

// The state under test has no backend, while the fixture's own stays connected so that the host
// can be asked what it saw.
TEST_F(LiveStateTest, WithoutBackendNothingIsSent) {
    auto detached = std::make_shared<LiveState>();
    int detachedNotified = 0;
    detached->observe([&] { ++detachedNotified; });
    EXPECT_FALSE(detached->hasBackend());

    bool called = false;
    detached->refreshEngine([&] { called = true; });
    // Checked without running the main loop, so the callback must have run before refreshEngine
    // returned.
    EXPECT_TRUE(called) << "the callback runs at once";
    for (int i = 0; i < 3; ++i) detached->generatingChanged(true);
    detached->refreshServer();
    detached->refreshModels();
    detached->load("m", std::string("gpu"));
    detached->getDrafters("m");
    detached->eject();
    detached->setServer(true);
    settle();

    // The fixture's live state has asked for nothing here, and the /test/ requests are not
    // counted, so one stray request would show.
    EXPECT_EQ(ask("/test/counts", "GET")["counts"], json::object());
    EXPECT_EQ(detachedNotified, 0);
    EXPECT_FALSE(detached->modelsKnown());

    // A backend that is gone counts as none.
    {
        // The test holds the only owning pointer, so the backend dies at the closing brace.
        // LiveState must not keep it alive, or hasBackend would stay true.
        auto gone = std::make_shared<Backend>();
        detached->setBackend(gone);
        EXPECT_TRUE(detached->hasBackend());
    }
    EXPECT_FALSE(detached->hasBackend());
    called = false;
    detached->refreshEngine([&] { called = true; });
    EXPECT_TRUE(called);
}

TEST_F(LiveStateTest, ABackendThatIsGoneSendsNothingAndKeepsWhatWasKnown) {
    // Known state that anything the host would now answer would change.
    auto orphan = std::make_shared<LiveState>();
    int orphanNotified = 0;
    orphan->observe([&] { ++orphanNotified; });
    orphan->setBackend(backend);
    bool read = false;
    orphan->refreshEngine([&] { read = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return read; }));
    orphan->refreshModels();
    ASSERT_TRUE(runMainLoopUntil([&] { return orphan->modelsKnown(); }));
    ServerText::Status on{true};
    on.port = 4000;
    orphan->serverChanged(on);
    const auto known = orphan->engine();
    ASSERT_TRUE(known);
    ASSERT_EQ(known->status, EngineSnapshot::Phase::idle);
    // Each scripted answer differs from what is known: ready against idle, one model against none,
    // off against on. A request that got through would show in the state as well as in the counts.
    reply("GET /api/state", R"({"status":"ready","model":{"id":"m"}})");
    reply("GET /api/models", R"({"models":[{"id":"a"}]})");
    reply("POST /api/openai", R"({"listening":false,"enabled":false})");
    // Taken after the two reads that set up the known state, so the counts need only stay equal to
    // it.
    const json before = ask("/test/counts", "GET")["counts"];
    const int notifiedBefore = orphanNotified;

    {
        auto gone = std::make_shared<Backend>();
        orphan->setBackend(gone);
    }
    ASSERT_FALSE(orphan->hasBackend());
    bool called = false;
    orphan->refreshEngine([&] { called = true; });
    EXPECT_TRUE(called) << "the callback runs at once";
    for (int i = 0; i < 3; ++i) orphan->generatingChanged(true);
    orphan->refreshServer();
    orphan->refreshModels();
    orphan->load("m", std::string("gpu"));
    orphan->getDrafters("m");
    orphan->eject();
    orphan->setServer(false);
    settle();

    EXPECT_EQ(ask("/test/counts", "GET")["counts"], before);
    // Only the quick update of the generating report, which needs no backend.
    EXPECT_EQ(orphanNotified, notifiedBefore + 1);
    auto expected = *known;
    expected.generating = true;
    EXPECT_EQ(orphan->engine(), expected);
    EXPECT_TRUE(orphan->models().empty());
    EXPECT_TRUE(orphan->modelsKnown());
    EXPECT_EQ(orphan->server(), on);
}

// The read is held so that the LiveState can be destroyed with it in flight. Its callback must
// still run when the answer comes, so a caller waiting on it is not left hanging.
TEST_F(LiveStateTest, CallbackRunsAfterTheStateIsGone) {
    hold("GET /api/state", true);
    bool called = false;
    auto doomed = std::make_shared<LiveState>();
    doomed->setBackend(backend);
    doomed->refreshEngine([&] { called = true; });
    ASSERT_TRUE(waitForCount("GET /api/state", 1));
    doomed.reset();
    hold("GET /api/state", false);
    EXPECT_TRUE(runMainLoopUntil([&] { return called; }));
}

}  // namespace
}  // namespace nimbal

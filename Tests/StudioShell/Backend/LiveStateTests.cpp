/*
 * Drives LiveState against a real Backend that runs a Node.js host script, and checks what it
 * stores, when it notifies and which requests it sends. Tests script the host through its /test/
 * routes: they set a reply or hold a route, trigger LiveState, then read back the request counts
 * and bodies. Replies must be set before the action that reads them. Everything completes on the
 * main loop, so a test has to run that loop to see any answer. The fixture's notified counter is
 * the measure of whether a change was reported.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/BackendEnvironment.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/Harness/BackendHarness.h"
#include "Support/TestSupport.h"

namespace nimbal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::runMainLoopFor;
using test::runMainLoopUntil;

const std::filesystem::path kHostDir = std::filesystem::path(NIMBAL_FIXTURES_DIR) / "livestate";

// Long enough for a reply that was going to come to have been handled.
constexpr auto kSettle = 300ms;

// Any JSON reply, as it came.
struct Raw {
    json value;
    // Accepts whatever JSON arrives, so a helper request is not rejected for the shape of its
    // reply.
    static Decoded<Raw> decode(const json& j) { return Raw{j}; }
};

class LiveStateTest : public ::testing::Test {
protected:
    // The backend is started before LiveState gets it, so the first request of a test finds a
    // running host. A failed ASSERT here makes GoogleTest skip the test body.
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
    void TearDown() override { EXPECT_TRUE(test::stopAndWait(*backend)); }

    // Turns the asynchronous request into a blocking call by running the main loop until the
    // completion has stored its result. A failed or missing reply gives a null json and, when it
    // never came, a test failure.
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
        // A route the host has not seen counts as 0. The /test/ requests are not in the counts
        // themselves, so asking does not disturb the numbers.
        return ask("/test/counts", "GET")["counts"].value(route, 0);
    }
    json bodies(const std::string& route) {
        return ask("/test/counts", "GET")["bodies"].value(route, json::array());
    }
    // Passes on n or more, so it proves that a request arrived but not that no further one did.
    // Tests that need an exact number wait kSettle afterwards and compare count again.
    bool waitForCount(const std::string& route, int n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(route) >= n) return true;
            runMainLoopFor(10ms);
        }
        return false;
    }
    // The body travels as text inside the JSON request, which lets a test make the host answer
    // with something that is not JSON at all.
    void reply(const std::string& route, const std::string& text, int status = 200) {
        ask("/test/reply", "POST", json{{"route", route}, {"body", text}, {"status", status}});
    }
    // A held request is counted on arrival but not answered until the hold is lifted. That gives a
    // test a stretch of time in which a read is certainly in flight.
    void hold(const std::string& route, bool on) {
        ask("/test/hold", "POST", json{{"route", route}, {"on", on}});
    }
    void refreshEngineAndWait() {
        bool done = false;
        live->refreshEngine([&] { done = true; });
        // refreshEngine calls back after a failed read too, so this also works with error replies.
        // The ASSERT leaves just this helper, not the calling test.
        ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
    }

    // LiveState does not keep its backend alive, so this pointer is what holds it for the length
    // of the test.
    std::shared_ptr<Backend> backend;
    std::shared_ptr<LiveState> live = std::make_shared<LiveState>();
    int notified = 0;
};

TEST_F(LiveStateTest, GeneratingReportsCoalesceIntoOneFurtherRead) {
    reply("GET /api/state", R"({"status":"ready","generating":true,"model":{"id":"m"}})");
    // Keeps the first read open, so that the reports below arrive while it is in flight.
    hold("GET /api/state", true);

    live->generatingChanged(true);
    ASSERT_TRUE(waitForCount("GET /api/state", 1));
    for (int i = 0; i < 3; ++i) live->generatingChanged(true);
    runMainLoopFor(kSettle);
    EXPECT_EQ(count("GET /api/state"), 1) << "no second read while one is in flight";
    EXPECT_EQ(notified, 0) << "with no snapshot yet there is nothing to update quickly";

    hold("GET /api/state", false);
    // Four reports make two reads: one for the first, and one shared by the three that came while
    // it was held.
    ASSERT_TRUE(waitForCount("GET /api/state", 2));
    runMainLoopFor(kSettle);
    EXPECT_EQ(count("GET /api/state"), 2);
    ASSERT_TRUE(live->engine());
    EXPECT_EQ(live->engine()->generating, true);
    EXPECT_EQ(notified, 1) << "the second, identical answer changes nothing";

    // Once both reads are done the next report reads again.
    live->generatingChanged(true);
    EXPECT_TRUE(waitForCount("GET /api/state", 3));
}

TEST_F(LiveStateTest, GeneratingUpdatesTheSnapshotAtOnce) {
    reply("GET /api/state", R"({"status":"ready"})");
    refreshEngineAndWait();
    ASSERT_EQ(notified, 1);
    // With the full read held back, the changes checked below can come from nothing but the
    // reports themselves.
    hold("GET /api/state", true);

    live->generatingChanged(false);  // absent -> false
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(live->engine()->generating, false);
    live->generatingChanged(false);  // already says so
    EXPECT_EQ(notified, 2);
    live->generatingChanged(true);
    EXPECT_EQ(notified, 3);
    // The quick update touches generating alone and leaves the rest of the snapshot as it was
    // read.
    EXPECT_EQ(live->engine()->status, EngineSnapshot::Phase::ready);

    hold("GET /api/state", false);
    // One read came from refreshEngineAndWait, one from the first report, and the third covers the
    // reports made during the hold.
    ASSERT_TRUE(waitForCount("GET /api/state", 3));
    // The full snapshot follows and says generating is absent again.
    EXPECT_TRUE(runMainLoopUntil([&] { return !live->engine()->generating.has_value(); }));
}

TEST_F(LiveStateTest, FailedEngineReadKeepsSnapshotAndStillCallsBack) {
    reply("GET /api/state", R"({"status":"loading","percent":40})");
    refreshEngineAndWait();
    EXPECT_EQ(notified, 1);
    refreshEngineAndWait();
    EXPECT_EQ(notified, 1) << "an equal snapshot does not notify";
    reply("GET /api/state", R"({"status":"loading","percent":41})");
    refreshEngineAndWait();
    EXPECT_EQ(notified, 2) << "every field counts, percent included";

    // Decoding fails here, yet the callback must still run, or the wait on the next line would
    // time out. The percent of 41 from the previous read stays.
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
    // Gives the server side a known state too, so notified stands at 2, one for the engine and one
    // for the server, and must stay there through the failing replies.
    ServerText::Status known{true};
    known.enabled = true;
    live->serverChanged(known);
    ASSERT_EQ(notified, 2);

    // Bodies that would read as "no model loaded" and "not listening" were they good.
    for (int status : {500, 404, 503}) {
        SCOPED_TRACE(status);
        reply("GET /api/state", R"({"error":"the engine is busy"})", status);
        refreshEngineAndWait();
        ASSERT_TRUE(live->engine());
        ASSERT_TRUE(live->engine()->model);
        EXPECT_EQ(live->engine()->model->id, "m-1");

        reply("GET /api/openai", R"({"listening":false,"error":"down"})", status);
        // The count is taken afresh on each pass because it keeps growing. refreshServer has no
        // callback, so the arrival of its request is the first thing a test can wait for.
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
    const int reads = count("GET /api/openai");
    live->setServer(false);
    ASSERT_TRUE(waitForCount("GET /api/openai", reads + 1));
    // Used purely for its ordering: GET /api/state still answers with the last error status, but
    // its callback comes after the server read has been handled.
    refreshEngineAndWait();
    EXPECT_EQ(live->server()->enabled, true);
}

TEST_F(LiveStateTest, ServerAnnouncementsKeepEnabledAndLocalKey) {
    ServerText::Status known{true};
    known.port = 4321;
    known.enabled = true;
    known.localKey = "key-1";
    live->serverChanged(known);
    EXPECT_EQ(notified, 1);

    // This reply leaves out enabled and localKey. Absent members take the values already known,
    // while requests is new and causes the notification.
    reply("GET /api/openai", R"({"listening":true,"port":4321,"requests":3})");
    live->refreshServer();
    ASSERT_TRUE(runMainLoopUntil([&] { return notified == 2; }));
    ServerText::Status merged = known;
    merged.requests = 3;
    EXPECT_EQ(live->server(), merged);

    ServerText::Status sameAfterMerge{true};
    sameAfterMerge.port = 4321;
    sameAfterMerge.requests = 3;
    // Merging happens before the comparison. Filled up with the known enabled and key-1, this
    // status equals the stored one, so nothing is notified.
    live->serverChanged(sameAfterMerge);
    EXPECT_EQ(notified, 2);
    ServerText::Status switchedOff = sameAfterMerge;
    // An explicit false is a value and replaces the stored true, unlike an absent member.
    switchedOff.enabled = false;
    live->serverChanged(switchedOff);
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(live->server()->enabled, false);
    EXPECT_EQ(live->server()->localKey, "key-1");

    // Only reset forgets them.
    live->reset();
    EXPECT_EQ(notified, 4);
    live->serverChanged(sameAfterMerge);
    // After reset there is nothing to merge from, so the status is stored as given, with enabled
    // and localKey absent.
    EXPECT_EQ(live->server(), sameAfterMerge);
}

TEST_F(LiveStateTest, ResetForgetsEverythingAndAlwaysNotifies) {
    live->reset();
    EXPECT_EQ(notified, 1) << "even when already empty";

    reply("GET /api/state", R"({"status":"ready"})");
    reply("GET /api/models", R"({"models":[{"id":"a"}]})");
    refreshEngineAndWait();
    live->refreshModels();
    // refreshModels takes no callback, so the test waits for its effect. Without this the reset
    // could run before there is a list to forget.
    ASSERT_TRUE(runMainLoopUntil([&] { return live->modelsKnown(); }));
    live->serverChanged(ServerText::Status{true});
    live->reset();
    EXPECT_FALSE(live->engine());
    EXPECT_FALSE(live->server());
    EXPECT_TRUE(live->models().empty());
    EXPECT_FALSE(live->modelsKnown());
}

TEST_F(LiveStateTest, FirstModelListNotifiesEvenWhenEmpty) {
    // No reply has been set, and the host then answers with an empty list. Going from unknown to
    // known is a change even though models() looks the same before and after.
    live->refreshModels();
    ASSERT_TRUE(runMainLoopUntil([&] { return notified == 1; }));
    EXPECT_TRUE(live->modelsKnown());
    EXPECT_TRUE(live->models().empty());

    live->refreshModels();
    ASSERT_TRUE(waitForCount("GET /api/models", 2));
    runMainLoopFor(kSettle);
    EXPECT_EQ(notified, 1) << "a second empty list is no change";

    reply(
        "GET /api/models",
        R"({"models":[{"id":"m","hostName":"first"},{"id":"m","hostName":"second"},{"id":"x"}]})");
    live->refreshModels();
    ASSERT_TRUE(runMainLoopUntil([&] { return notified == 2; }));
    ASSERT_EQ(live->models().size(), 3u);
    // Duplicate ids stay in the list, hence the size of 3, and a lookup takes the first match. The
    // id must match in case, and an entry without a hostName gives nullopt.
    EXPECT_EQ(live->hostName(std::string("m")), "first");
    EXPECT_EQ(live->hostName(std::string("x")), std::nullopt);
    EXPECT_EQ(live->hostName(std::string("M")), std::nullopt);
    EXPECT_EQ(live->hostName(std::nullopt), std::nullopt);

    reply("GET /api/models", "{}");  // not a model list
    live->refreshModels();
    // The fourth read: two empty lists, the list of three, and this one. The wait after it gives
    // the bad reply time to be handled before the old list is checked.
    ASSERT_TRUE(waitForCount("GET /api/models", 4));
    runMainLoopFor(kSettle);
    EXPECT_EQ(live->models().size(), 3u);
    EXPECT_EQ(notified, 2);
}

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
    int reads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        // The host collects bodies per route over the whole test. The second load therefore starts
        // at 1, and its own body is the last of two.
        const auto before = bodies(c.route).size();
        c.act();
        // Each action is followed by one engine read, so the expected total rises by one per case.
        // Seeing that read also means the POST has been recorded before its body is fetched.
        ASSERT_TRUE(waitForCount("GET /api/state", ++reads));
        const json sent = bodies(c.route);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back(), c.body);
    }
}

TEST_F(LiveStateTest, FailedServerSwitchReadsTheStatusBack) {
    ServerText::Status known{true};
    known.enabled = true;
    live->serverChanged(known);
    ASSERT_EQ(notified, 1);

    // Valid JSON with status 200, but listening has the wrong type, so the switch counts as failed
    // and the status is read back.
    reply("POST /api/openai", R"({"listening":"not a boolean"})");
    reply("GET /api/openai", "garbage");
    live->setServer(false);
    ASSERT_TRUE(waitForCount("GET /api/openai", 1));
    runMainLoopFor(kSettle);
    // The read back is made once. A failure of it must not start another read.
    EXPECT_EQ(count("GET /api/openai"), 1);
    EXPECT_EQ(bodies("POST /api/openai"), json::array({{{"enabled", false}}}));
    EXPECT_EQ(live->server(), known) << "the failed read back changes nothing";
    EXPECT_EQ(notified, 1);

    reply("POST /api/openai", R"({"listening":false,"enabled":false})");
    live->setServer(false);
    ASSERT_TRUE(runMainLoopUntil([&] { return notified == 2; }));
    EXPECT_EQ(live->server()->enabled, false);
    EXPECT_EQ(count("GET /api/openai"), 1) << "a switch that worked is not read back";
}

TEST_F(LiveStateTest, WithoutBackendNothingIsSent) {
    auto detached = std::make_shared<LiveState>();
    int detachedNotified = 0;
    detached->observe([&] { ++detachedNotified; });
    EXPECT_FALSE(detached->hasBackend());

    bool called = false;
    detached->refreshEngine([&] { called = true; });
    // The main loop has not run since the call, so the callback must have come from inside
    // refreshEngine.
    EXPECT_TRUE(called) << "the callback runs at once";
    for (int i = 0; i < 3; ++i) detached->generatingChanged(true);
    detached->refreshServer();
    detached->refreshModels();
    detached->load("m", std::string("gpu"));
    detached->getDrafters("m");
    detached->eject();
    detached->setServer(true);
    runMainLoopFor(kSettle);

    // The question goes through the fixture's own backend, whose host would have counted a stray
    // request.
    EXPECT_EQ(ask("/test/counts", "GET")["counts"], json::object());
    EXPECT_EQ(detachedNotified, 0);
    EXPECT_FALSE(detached->modelsKnown());

    // A backend that is gone counts as none.
    {
        // Never started, as hasBackend depends on the object being alive and not on a running
        // host. Leaving the block destroys it.
        auto gone = std::make_shared<Backend>();
        detached->setBackend(gone);
        EXPECT_TRUE(detached->hasBackend());
    }
    EXPECT_FALSE(detached->hasBackend());
    called = false;
    detached->refreshEngine([&] { called = true; });
    EXPECT_TRUE(called);
}

TEST_F(LiveStateTest, CallbackRunsAfterTheStateIsGone) {
    hold("GET /api/state", true);
    bool called = false;
    auto doomed = std::make_shared<LiveState>();
    doomed->setBackend(backend);
    doomed->refreshEngine([&] { called = true; });
    // Makes sure the request has reached the host before the state is dropped, so the answer
    // really arrives with no LiveState left.
    ASSERT_TRUE(waitForCount("GET /api/state", 1));
    doomed.reset();
    hold("GET /api/state", false);
    EXPECT_TRUE(runMainLoopUntil([&] { return called; }));
}

}  // namespace
}  // namespace nimbal

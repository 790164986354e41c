#pragma once
// Shared by the main-menu and shell-action tests: a private display and bus with GTK up, a
// private HOME, an application root of our own (so the product's name, lab, data folder and
// repository are known), and a LiveState whose Backend runs the counting host of
// Tests/Fixtures/menu/host.js.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "StudioShell/Backend/Backend.h"
#include "StudioShell/Backend/BackendEnvironment.h"
#include "StudioShell/Backend/LiveState.h"
#include "StudioShell/Harness/BackendHarness.h"
#include "Support/TestSupport.h"

namespace nimbal::test {

inline const std::filesystem::path kMenuHostDir =
    std::filesystem::path(NIMBAL_FIXTURES_DIR) / "menu";

// Any JSON reply, as it came.
struct RawReply {
    nlohmann::json value;
    static Decoded<RawReply> decode(const nlohmann::json& j) { return RawReply{j}; }
};

class MenuHarness : public ::testing::Test {
protected:
    // `repo` is the product's repository address.
    explicit MenuHarness(std::string repo = "https://example.test/lab/testbed") {
        writeFile(appRoot.path() / "host.js", "");
        writeFile(appRoot.path() / "product.json", nlohmann::json{{"name", "Testbed"},
                                                                  {"lab", "Test Lab"},
                                                                  {"dataDir", "testbed-data"},
                                                                  {"repo", repo}}
                                                       .dump());
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("gtk_init failed");
    }
    void TearDown() override {
        if (backend) {
            EXPECT_TRUE(stopAndWait(*backend));
        }
    }

    // Gives the live state a backend on the counting host; `dataDir` goes into its handshake.
    std::shared_ptr<Backend> makeBackend(std::optional<std::string> dataDir = std::nullopt) {
        Backend::Options options;
        options.plan = [dataDir]() -> Expected<Backend::LaunchPlan, BackendError> {
            auto env = processEnvironment();
            if (dataDir) env["MENU_DATA_DIR"] = *dataDir;
            return Backend::LaunchPlan{
                nodePath(), {(kMenuHostDir / "host.js").string()}, kMenuHostDir.string(), env};
        };
        backend = std::make_shared<Backend>(std::move(options));
        live->setBackend(backend);
        return backend;
    }
    void startBackend(std::optional<std::string> dataDir = std::nullopt) {
        makeBackend(std::move(dataDir));
        ASSERT_TRUE(startAndWait(*backend).hasValue());
    }

    nlohmann::json ask(const std::string& path, const std::string& method,
                       std::optional<nlohmann::json> body = std::nullopt) {
        std::optional<Expected<RawReply, RequestError>> reply;
        backend->request<RawReply>(
            path, method, std::move(body),
            [&](Expected<RawReply, RequestError> r) { reply = std::move(r); });
        EXPECT_TRUE(runMainLoopUntil([&] { return reply.has_value(); }));
        if (!reply || !reply->hasValue()) return nlohmann::json();
        return reply->value().value;
    }
    // Requests the host has answered on `route` ("GET /api/state").
    int count(const std::string& route) {
        return ask("/test/counts", "GET")["counts"].value(route, 0);
    }
    nlohmann::json lastBody(const std::string& route) {
        return ask("/test/counts", "GET")["bodies"].value(route, nlohmann::json());
    }
    void reply(const std::string& route, const std::string& text) {
        ask("/test/reply", "POST", nlohmann::json{{"route", route}, {"body", text}});
    }
    void refreshEngineAndWait() {
        bool done = false;
        live->refreshEngine([&] { done = true; });
        ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
    }

    GuiSession session;
    TempHome home;
    TempDir appRoot;
    ScopedEnv root{"NIMBAL_ROOT", appRoot.path().string()};
    std::shared_ptr<LiveState> live = std::make_shared<LiveState>();
    std::shared_ptr<Backend> backend;
};

}  // namespace nimbal::test

// The feed and archive fetches against a loopback site: a redirect to an address updates may
// not come from is refused with a sentence, and a fetch its owner cancelled reports nothing,
// at whichever moment of a redirect it was cancelled.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <thread>

#include "StudioShell/Harness/UpdateSite.h"
#include "StudioShell/Updates/UpdateFetch.h"

using namespace nimbal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Calls `then` as every SoupMessage restarts for a redirect, before the fetch hears of it.
class RestartHook {
public:
    explicit RestartHook(std::function<void()> then) : then_(std::move(then)) {
        // The signal exists once the class does.
        klass_ = g_type_class_ref(SOUP_TYPE_MESSAGE);
        signal_ = g_signal_lookup("restarted", SOUP_TYPE_MESSAGE);
        id_ = g_signal_add_emission_hook(signal_, 0, &RestartHook::call, this, nullptr);
    }
    ~RestartHook() {
        g_signal_remove_emission_hook(signal_, id_);
        g_type_class_unref(klass_);
    }
    RestartHook(const RestartHook&) = delete;
    RestartHook& operator=(const RestartHook&) = delete;
    int restarts = 0;

private:
    static gboolean call(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
        auto* self = static_cast<RestartHook*>(data);
        ++self->restarts;
        if (self->then_) self->then_();
        return TRUE;
    }
    std::function<void()> then_;
    gpointer klass_ = nullptr;
    guint signal_ = 0;
    gulong id_ = 0;
};

TEST(UpdateFetch, ARefusedRedirectIsReportedOnceAndACancelledFetchReportsNothing) {
    test::UpdateSite site;
    test::TempDir downloads;
    const std::string body = "the archive's bytes";
    test::writeFile(site.root() / "a.bin", body);
    const std::string inside = site.address("a.bin");
    const std::string outside = "http://example.invalid/a.bin";
    constexpr const char* refused =
        "The update server sent the request to an address updates may not come from.";
    const struct {
        const char* what;
        std::string to;
        bool cancelAtRedirect;
        std::optional<std::string> report;  // "" for success; absent for no report at all
    } cases[] = {
        {"refused", outside, false, std::string(refused)},
        {"refused and cancelled", outside, true, std::nullopt},
        {"followed and cancelled", inside, true, std::nullopt},
        {"followed", inside, false, std::string()},
    };
    for (const bool toFile : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (toFile ? ", download" : ", text"));
            UpdateFetch fetch;
            std::vector<std::string> reports;
            RestartHook hook([&] {
                if (c.cancelAtRedirect) fetch.cancel();
            });
            const std::string address =
                site.address("a.bin") +
                "?redirect=" + std::string(g_uri_escape_string(c.to.c_str(), nullptr, false));
            const fs::path file = downloads.path() / "update.archive";
            if (toFile) {
                fetch.download(address, body.size(), file, nullptr,
                               [&](std::optional<std::string> error) {
                                   reports.push_back(error.value_or(""));
                               });
            } else {
                fetch.fetchText(address, 1024, [&](Expected<std::string, std::string> text) {
                    reports.push_back(text ? (text.value() == body ? "" : "other text")
                                           : text.error());
                });
            }
            if (c.report) {
                ASSERT_TRUE(test::runMainLoopUntil([&] { return !reports.empty(); }, 30s));
                EXPECT_EQ(reports.front(), *c.report);
            } else {
                ASSERT_TRUE(test::runMainLoopUntil([&] { return hook.restarts > 0; }, 30s));
                EXPECT_FALSE(fetch.busy());
            }
            // Nothing more, or nothing at all, arrives afterwards.
            test::runMainLoopUntil([] { return false; }, 300ms);
            EXPECT_EQ(reports.size(), c.report ? 1u : 0u);
            EXPECT_EQ(hook.restarts, 1);
            if (toFile) {
                EXPECT_EQ(fs::exists(file), c.report == std::string());
            }
            fs::remove(file);
        }
    }
}

}  // namespace

#ifndef NDEBUG
// A fetch lives on the main loop: a debug build stops at a call from another thread.
TEST(UpdateFetchDeathTest, CallsFromAnotherThreadStopADebugBuild) {
    UpdateFetch fetch;
    EXPECT_DEATH(std::thread([&] { fetch.cancel(); }).join(),
                 "UpdateFetch::cancel.* was called off the main thread");
}
#endif

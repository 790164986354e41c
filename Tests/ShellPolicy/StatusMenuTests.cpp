#include <gtest/gtest.h>

#include "ShellPolicy/StatusMenu.h"

using namespace nimbal;
using namespace nimbal::StatusMenu;
using Phase = EngineSnapshot::Phase;
using Kind = SwitchEntry::Kind;

namespace {

std::string plain(const std::string& name, const std::optional<std::string>&) {
    return name;
}

EngineSnapshot engine(Phase phase, std::optional<std::string> id = "m") {
    EngineSnapshot e{phase};
    if (id) e.model = EngineSnapshot::Model{*id, *id};
    return e;
}

}  // namespace

TEST(StatusMenu, RowsInOrderWithTheirFirstTitles) {
    std::vector<std::string> titles;
    for (const auto& r : rows("Nimbal")) titles.push_back(r.separator ? "---" : r.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"",
                                                "---",
                                                "",
                                                "",
                                                "",
                                                "",
                                                "Get Drafters",
                                                "---",
                                                "Eject Model",
                                                "Load Model",
                                                "---",
                                                "Server",
                                                "",
                                                "Copy Server Address",
                                                "Show Server",
                                                "---",
                                                "Open Nimbal",
                                                "Check for Updates\u2026",
                                                "---",
                                                "Quit Nimbal"}));
    for (const auto& r : rows("Nimbal")) {
        const bool info = r.row == Row::header || r.row == Row::detail || r.row == Row::drafters ||
                          r.row == Row::draftersDetail;
        EXPECT_EQ(r.fixedDisabled, info) << r.title;
        const bool indented = r.row == Row::draftersDetail || r.row == Row::draftersAction ||
                              r.row == Row::serverLine;
        EXPECT_EQ(r.indentation, indented ? 1 : 0) << r.title;
    }
}

TEST(StatusMenu, ViewWithoutEngineOrBackend) {
    Inputs in{"Nimbal"};
    in.server = ServerText::Status{true};
    const auto v = view(in, plain);
    EXPECT_EQ(v.buttonText, "Nimbal: no model loaded");
    EXPECT_TRUE(v.dimmed);
    EXPECT_EQ(v.header.title, "No model loaded");
    EXPECT_FALSE(v.detail.visible);
    EXPECT_FALSE(v.drafters.visible);
    EXPECT_FALSE(v.draftersDetail.visible);
    EXPECT_FALSE(v.draftersAction.visible);
    EXPECT_FALSE(v.eject.enabled);
    EXPECT_EQ(v.switchModel.title, "Load Model");
    // Before the handshake the server and switch rows are off, whatever the status says.
    EXPECT_FALSE(v.switchModel.enabled);
    EXPECT_FALSE(v.server.enabled);
    EXPECT_EQ(v.server.on, true);
    EXPECT_FALSE(v.update.visible);
    EXPECT_FALSE(v.updateSeparatorVisible);
    EXPECT_FALSE(v.checkForUpdates.enabled);
}

TEST(StatusMenu, ViewOfAFailedModelAndAnUpdateOffer) {
    Inputs in{"Nimbal"};
    in.engine = engine(Phase::error);
    in.engine->message = "out of memory";
    in.backendReady = true;
    in.offer.found("2.1", false);
    const auto v = view(in, plain);
    EXPECT_FALSE(v.dimmed);
    EXPECT_EQ(v.detail.tooltip, "out of memory");
    EXPECT_TRUE(v.eject.enabled);
    EXPECT_EQ(v.switchModel.title, "Load Model");
    EXPECT_TRUE(v.update.visible);
    EXPECT_TRUE(v.updateSeparatorVisible);
    EXPECT_EQ(v.update.title, in.offer.menuTitle().value());
    EXPECT_EQ(v.update.symbol, Symbol::updateAvailable);
    EXPECT_EQ(v.buttonText, "Nimbal: m, failed to load, " + *in.offer.accessibilitySuffix());

    in.offer.readyOnQuit("2.1");
    EXPECT_EQ(view(in, plain).update.symbol, Symbol::updateReady);
    // A ready model has no error tooltip.
    in.engine = engine(Phase::ready);
    EXPECT_EQ(view(in, plain).detail.tooltip, std::nullopt);
}

TEST(StatusMenu, SwitchMenuPlaceholdersAndShowAll) {
    auto titles = [](const std::vector<SwitchEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.kind == Kind::separator ? "---" : e.title);
        return out;
    };
    ListedModel keyed{"k", "Keyed"};
    keyed.needsKey = true;
    EXPECT_EQ(titles(switchMenu({}, false, std::nullopt, plain)),
              (std::vector<std::string>{"Finding models\u2026"}));
    EXPECT_EQ(titles(switchMenu({keyed}, true, std::nullopt, plain)),
              (std::vector<std::string>{"No models can load"}));
    EXPECT_EQ(titles(switchMenu({}, true, std::nullopt, plain)),
              (std::vector<std::string>{"No models found"}));

    std::vector<ListedModel> many;
    for (int i = 0; i < 23; ++i)
        many.push_back({"id" + std::to_string(i), "M" + std::to_string(i)});
    const auto entries = switchMenu(many, true, "id22", plain);
    ASSERT_EQ(entries.size(), 22u);
    EXPECT_EQ(entries[19].id, "id22");  // the current model is kept, in the last row
    EXPECT_TRUE(entries[19].current);
    EXPECT_EQ(entries[20].kind, Kind::separator);
    EXPECT_EQ(entries[21].kind, Kind::showAll);
    EXPECT_EQ(entries[21].title, "Show All Models\u2026");
}

TEST(StatusMenu, PickAndOpenRefreshRules) {
    struct Case {
        std::optional<EngineSnapshot> e;
        bool loads;
    } picks[] = {
        {std::nullopt, true},
        {engine(Phase::idle, std::nullopt), true},
        {engine(Phase::ready, "other"), true},
        {engine(Phase::ready), false},
        {engine(Phase::loading), false},
        {engine(Phase::error), true},
    };
    for (const auto& c : picks) EXPECT_EQ(pickLoads(c.e, "m"), c.loads);

    auto withJob = [](std::optional<bool> active) {
        auto e = engine(Phase::ready);
        e.drafters = EngineSnapshot::Drafters{};
        e.drafters->job = EngineSnapshot::Drafters::Job{active};
        return std::optional<EngineSnapshot>(e);
    };
    EXPECT_FALSE(refreshesWhileOpen(std::nullopt));
    EXPECT_TRUE(refreshesWhileOpen(engine(Phase::loading)));
    EXPECT_FALSE(refreshesWhileOpen(engine(Phase::ready)));
    EXPECT_TRUE(refreshesWhileOpen(withJob(true)));
    EXPECT_FALSE(refreshesWhileOpen(withJob(std::nullopt)));
    EXPECT_FALSE(refreshesWhileOpen(withJob(false)));
}

#include <gtest/gtest.h>

#include "ShellPolicy/StatusMenu.h"

using namespace nimbal;
using namespace nimbal::StatusMenu;
using Phase = EngineSnapshot::Phase;

namespace {

// The naming function handed to view: it gives the name back unchanged and ignores the second
// argument, so expected titles are the plain model names.
std::string plain(const std::string& name, const std::optional<std::string>&) {
    return name;
}

// Puts the same text into both parts of the model, "m" unless told otherwise. With nullopt the
// snapshot has no model at all.
EngineSnapshot engine(Phase phase, std::optional<std::string> id = "m") {
    EngineSnapshot e{phase};
    if (id) e.model = EngineSnapshot::Model{*id, *id};
    return e;
}

// A row as a menu shows it: "---" for a separator, "~" before a disabled row, "[x] " or
// "[ ] " before a toggle; hidden rows are left out.
std::vector<std::string> shown(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        // Tested before the separator, so a hidden separator leaves no "---" behind.
        if (!r.visible) continue;
        if (r.separator) {
            out.push_back("---");
            continue;
        }
        std::string line = r.enabled ? "" : "~";
        if (r.toggle != Toggle::none) line += r.on ? "[x] " : "[ ] ";
        out.push_back(line + r.title);
    }
    return out;
}

// Returns a reference into the view's rows, so the view has to outlive it. Calls on a temporary
// view, as in row(view(in, plain), id).symbol, work because the temporary lasts to the end of the
// full expression.
const Row& row(const View& v, RowId id) {
    const Row* r = find(v.rows, id);
    if (!r) throw std::runtime_error("no such row");
    return *r;
}

const std::vector<Row>& switchMenu(const View& v) {
    // An absent list and an empty one differ: the optional has no value when the inputs did not
    // ask for the submenu, and that throws here.
    const auto& children = row(v, RowId::switchModel).children;
    if (!children) throw std::runtime_error("the switch submenu is not listed");
    return *children;
}

}  // namespace

TEST(StatusMenu, EveryRowInOrderWithItsIdAndFixedTraits) {
    // These inputs have an update, drafters and a server, yet a ready model has no failure to
    // show. The failure row is still among the 21 ids below, because hidden rows stay in the list.
    Inputs in{"Nimbal"};
    in.offer.found("2.1", false);
    in.engine = engine(Phase::ready);
    in.engine->drafters = EngineSnapshot::Drafters{};
    in.engine->drafters->loaded = EngineSnapshot::Drafters::Loaded{"quold", "missing"};
    in.server = ServerText::Status{true, 8080};
    const auto v = view(in, plain);
    const std::vector<RowId> ids = {
        RowId::update,          RowId::updateSeparator, RowId::header,
        RowId::detail,          RowId::failure,         RowId::drafters,
        RowId::draftersDetail,  RowId::draftersAction,  RowId::engineSeparator,
        RowId::eject,           RowId::switchModel,     RowId::switchSeparator,
        RowId::server,          RowId::serverLine,      RowId::copyAddress,
        RowId::showServer,      RowId::serverSeparator, RowId::open,
        RowId::checkForUpdates, RowId::quitSeparator,   RowId::quit};
    // Has to stop the test on a mismatch, since the loop indexes both lists with one counter.
    ASSERT_EQ(v.rows.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& r = v.rows[i];
        SCOPED_TRACE(r.title);
        EXPECT_EQ(r.id, ids[i]);
        const bool separator = r.id == RowId::updateSeparator || r.id == RowId::engineSeparator ||
                               r.id == RowId::switchSeparator || r.id == RowId::serverSeparator ||
                               r.id == RowId::quitSeparator;
        EXPECT_EQ(r.separator, separator);
        // The rows that only say something are never enabled.
        if (r.id == RowId::header || r.id == RowId::detail || r.id == RowId::failure ||
            r.id == RowId::drafters || r.id == RowId::draftersDetail) {
            EXPECT_FALSE(r.enabled);
        }
        const bool indented = r.id == RowId::draftersDetail || r.id == RowId::draftersAction ||
                              r.id == RowId::serverLine;
        EXPECT_EQ(r.indentation, indented ? 1 : 0);
        EXPECT_EQ(r.submenu, r.id == RowId::switchModel);
        EXPECT_EQ(r.key, r.id == RowId::quit ? std::optional<std::string>("q") : std::nullopt);
        EXPECT_EQ(r.toggle, r.id == RowId::server ? Toggle::check : Toggle::none);
    }
    EXPECT_EQ(row(v, RowId::open).title, "Open Nimbal");
    EXPECT_EQ(row(v, RowId::quit).title, "Quit Nimbal");
}

TEST(StatusMenu, ViewWithoutEngineOrBackend) {
    Inputs in{"Nimbal"};
    // The server says it is listening, but backendReady is left unset. The row takes its tick from
    // the status and is disabled all the same: "~[x] Server". Showing the server, opening and
    // quitting do not wait for the backend.
    in.server = ServerText::Status{true};
    const auto v = view(in, plain);
    EXPECT_EQ(v.buttonText, "Nimbal: no model loaded");
    EXPECT_TRUE(v.dimmed);
    // The detail and drafter rows and the update row with its separator are hidden; before the
    // handshake the server and switch rows are off, whatever the status says.
    EXPECT_EQ(shown(v.rows), (std::vector<std::string>{
                                 "~No model loaded", "---", "~Eject Model", "~Load Model", "---",
                                 "~[x] Server", "~Copy Server Address", "Show Server", "---",
                                 "Open Nimbal", "~Check for Updates\u2026", "---", "Quit Nimbal"}));
    // The hidden drafter action keeps the title it first had.
    EXPECT_EQ(row(v, RowId::draftersAction).title, "Get Drafters");
    // The submenu is listed only when asked for.
    EXPECT_EQ(row(v, RowId::switchModel).children, std::nullopt);
}

TEST(StatusMenu, ViewOfAFailedModelAndAnUpdateOffer) {
    Inputs in{"Nimbal"};
    in.engine = engine(Phase::error);
    in.engine->message = "out of memory";
    // With this and the next flag set, the eject, switch, server and update check rows become
    // enabled, while copying the address stays disabled without a server status.
    in.backendReady = true;
    in.canCheckForUpdates = true;
    in.offer.found("2.1", false);
    const auto v = view(in, plain);
    EXPECT_FALSE(v.dimmed);
    // The engine's words are shown in a row of their own and stay the detail's description.
    EXPECT_EQ(row(v, RowId::detail).description, "out of memory");
    EXPECT_EQ(row(v, RowId::failure).description, std::nullopt);
    EXPECT_EQ(shown(v.rows), (std::vector<std::string>{
                                 *in.offer.menuTitle(), "---", "~m", "~Failed to load",
                                 "~out of memory", "---", "Eject Model", "Load Model", "---",
                                 "[ ] Server", "~Copy Server Address", "Show Server", "---",
                                 "Open Nimbal", "Check for Updates\u2026", "---", "Quit Nimbal"}));
    EXPECT_EQ(row(v, RowId::update).symbol, Symbol::updateAvailable);
    EXPECT_EQ(v.buttonText, "Nimbal: m, failed to load, " + *in.offer.accessibilitySuffix());

    in.offer.readyOnQuit("2.1");
    // The view is built again, since v still holds the rows from before the offer changed. The
    // version is the same; its new state alone changes the symbol.
    EXPECT_EQ(row(view(in, plain), RowId::update).symbol, Symbol::updateReady);
    // A ready model has no error description and no failure row.
    in.engine = engine(Phase::ready);
    // Set on purpose: with a ready model the message must be ignored, not just be absent.
    in.engine->message = "out of memory";
    EXPECT_EQ(row(view(in, plain), RowId::detail).description, std::nullopt);
    EXPECT_FALSE(row(view(in, plain), RowId::failure).visible);
}

TEST(StatusMenu, TheFailureRowWrapsTheEnginesMessageAndCutsItAfterThreeLines) {
    const std::string sixty(60, 'x');
    struct Case {
        const char* name;
        std::string message;
        std::string shown;  // the failure row's title; empty: the row is hidden
        // The full message is its description: the row cut it (a word broken across lines, an
        // ellipsis); a row that only breaks its lines reads the same words.
        bool described;
    } cases[] = {
        {"short", "  out of memory\n", "out of memory", false},
        {"one full line", sixty, sixty, false},
        {"broken between words",
         "the model file is not a GGUF file or its header is damaged beyond repair, "
         "download it again",
         "the model file is not a GGUF file or its header is damaged\n"
         "beyond repair, download it again",
         false},
        {"a word longer than a line is cut", sixty + "yyy end", sixty + "\nyyy end", true},
        {"characters, not bytes", "\u00e9\u00e9\u00e9 " + std::string(56, 'z'),
         "\u00e9\u00e9\u00e9 " + std::string(56, 'z'), false},
        {"past three lines: an ellipsis", sixty + " " + sixty + " " + sixty + " more",
         sixty + "\n" + sixty + "\n" + std::string(59, 'x') + "\u2026", true},
        {"three short lines and more",
         std::string(50, 'a') + " " + std::string(50, 'b') + " " + std::string(50, 'c') + " " +
             std::string(50, 'd'),
         std::string(50, 'a') + "\n" + std::string(50, 'b') + "\n" + std::string(50, 'c') +
             "\u2026",
         true},
        {"only blanks", " \n ", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in{"Nimbal"};
        in.engine = engine(Phase::error);
        in.engine->message = c.message;
        const auto v = view(in, plain);
        const auto& failure = row(v, RowId::failure);
        EXPECT_EQ(failure.visible, !c.shown.empty());
        EXPECT_FALSE(failure.enabled);
        if (!c.shown.empty()) {
            EXPECT_EQ(failure.title, c.shown);
        }
        EXPECT_EQ(failure.description,
                  c.described ? std::optional<std::string>(c.message) : std::nullopt);
        EXPECT_EQ(row(v, RowId::detail).description, c.message);
    }
}

TEST(StatusMenu, TheDrafterRowsFollowTheLoadedModelsDrafters) {
    using Drafters = EngineSnapshot::Drafters;
    // The figures after the state become text: 0.35 turns into "about 35%" and 500000000 into "500
    // MB", so a megabyte is a million bytes. The queued case gives no figures, and the sentence
    // then says 20%.
    struct Case {
        const char* name;
        std::optional<Drafters::Loaded> loaded;
        std::vector<std::string> rows;  // the three drafter rows as shown
        Symbol symbol;
    } cases[] = {
        {"none", std::nullopt, {}, Symbol::none},
        {"missing",
         Drafters::Loaded{"quold", "missing", 0.35, 500000000},
         {"~Running without drafters, about 35% slower", "Get Drafters (500 MB)"},
         Symbol::warning},
        {"queued",
         Drafters::Loaded{"quold", "queued"},
         {"~Running without drafters, about 20% slower", "~Getting drafters next"},
         Symbol::warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in{"Nimbal"};
        in.engine = engine(Phase::ready);
        if (c.loaded) {
            // The loaded entry sits inside an optional, so drafters needs a value before its
            // member can be assigned.
            in.engine->drafters = Drafters{};
            in.engine->drafters->loaded = c.loaded;
        }
        const auto v = view(in, plain);
        const std::vector<Row> drafters = {row(v, RowId::drafters), row(v, RowId::draftersDetail),
                                           row(v, RowId::draftersAction)};
        EXPECT_EQ(shown(drafters), c.rows);
        EXPECT_EQ(row(v, RowId::drafters).symbol, c.symbol);
        // The warning picture is read out as what it is.
        EXPECT_EQ(row(v, RowId::drafters).description, c.symbol == Symbol::warning
                                                           ? std::optional<std::string>("Warning")
                                                           : std::nullopt);
    }
}

TEST(StatusMenu, SwitchMenuRowsPlaceholdersAndShowAll) {
    // Setting models is what makes view fill in the submenu. The second argument tells whether the
    // list is known: an empty unknown list reads as still finding, an empty known one as none
    // found.
    auto listed = [](std::vector<ListedModel> models, bool known,
                     std::optional<EngineSnapshot> e = std::nullopt) {
        Inputs in{"Nimbal"};
        in.engine = std::move(e);
        in.models = Inputs::Models{std::move(models), known};
        return view(in, plain);
    };
    ListedModel keyed{"k", "Keyed"};
    // A model that needs a key cannot load and gets no row. When it is the sole one, the menu says
    // that none can load instead of none found.
    keyed.needsKey = true;
    EXPECT_EQ(shown(switchMenu(listed({}, false))),
              (std::vector<std::string>{"~Finding models\u2026"}));
    EXPECT_EQ(shown(switchMenu(listed({keyed}, true))),
              (std::vector<std::string>{"~No models can load"}));
    EXPECT_EQ(shown(switchMenu(listed({}, true))), (std::vector<std::string>{"~No models found"}));

    // A model row: a radio on the loaded model, its detail after two spaces and in its
    // description, the model it loads.
    ListedModel quant{"b", "Beta"};
    quant.quant = "Q4";
    // Declared as auto, this copies the rows, which matters: switchMenu returns a reference into a
    // view that is gone after this statement.
    const auto two = switchMenu(listed({{"a", "Alpha"}, quant}, true, engine(Phase::ready, "a")));
    // Every model has its row: nothing left out, so no "Show All Models…".
    EXPECT_EQ(shown(two), (std::vector<std::string>{"[x] Alpha", "[ ] Beta  Q4"}));
    EXPECT_EQ(two[0].toggle, Toggle::radio);
    EXPECT_EQ(two[0].model, "a");
    EXPECT_EQ(two[0].description, std::nullopt);
    EXPECT_EQ(two[1].model, "b");
    EXPECT_EQ(two[1].description, "Beta, Q4");
    // Exactly as many usable models as rows, beside one that cannot load: none left out.
    std::vector<ListedModel> twenty;
    // Twenty is the row limit, and it counts usable models: of the 21 listed here the keyed one
    // gets no row, and the other 20 fit.
    for (int i = 0; i < 20; ++i)
        twenty.push_back({"id" + std::to_string(i), "M" + std::to_string(i)});
    twenty.push_back(keyed);
    const auto full = switchMenu(listed(twenty, true));
    ASSERT_EQ(full.size(), 20u);
    EXPECT_EQ(full.back().id, RowId::model);

    std::vector<ListedModel> many;
    // With 23 usable models, three are too many. The result has 22 rows: 20 models, a separator
    // and the Show All row. The loaded id22 stands beyond the cut by its place, so it takes the
    // last model row, at index 19.
    for (int i = 0; i < 23; ++i)
        many.push_back({"id" + std::to_string(i), "M" + std::to_string(i)});
    const auto rows = switchMenu(listed(many, true, engine(Phase::ready, "id22")));
    ASSERT_EQ(rows.size(), 22u);
    EXPECT_EQ(rows[19].model, "id22");  // the current model is kept, in the last row
    EXPECT_TRUE(rows[19].on);
    EXPECT_EQ(rows[20].id, RowId::showAllSeparator);
    EXPECT_TRUE(rows[20].separator);
    EXPECT_EQ(rows[21].id, RowId::showAll);
    EXPECT_EQ(rows[21].title, "Show All Models\u2026");
}

TEST(StatusMenu, PickAndOpenRefreshRules) {
    // Picking "m" loads it unless that same model is already ready or loading. In the error phase
    // the same model loads again, so a pick works as a retry.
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

    // Makes a ready engine with a drafter job whose active flag is true, false or absent; absent
    // counts as not active.
    auto withJob = [](std::optional<bool> active) {
        auto e = engine(Phase::ready);
        e.drafters = EngineSnapshot::Drafters{};
        e.drafters->job = EngineSnapshot::Drafters::Job{active};
        return std::optional<EngineSnapshot>(e);
    };
    EXPECT_FALSE(refreshesWhileOpen(std::nullopt));
    // A loading model or an active drafter job can change what the open menu shows, so either one
    // asks for refreshes; a ready engine alone does not.
    EXPECT_TRUE(refreshesWhileOpen(engine(Phase::loading)));
    EXPECT_FALSE(refreshesWhileOpen(engine(Phase::ready)));
    EXPECT_TRUE(refreshesWhileOpen(withJob(true)));
    EXPECT_FALSE(refreshesWhileOpen(withJob(std::nullopt)));
    EXPECT_FALSE(refreshesWhileOpen(withJob(false)));
}

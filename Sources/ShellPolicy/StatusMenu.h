#pragma once
// The status item's menu and button as plain values: for a given engine, server, model list
// and update offer, every row of the menu in its order (what it reads, whether it shows,
// whether it can be chosen, its check mark, its accessible description) with the switch
// submenu's rows under the switch row. The status item renders these rows into the exported
// menu and runs a chosen row by its id.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ShellPolicy/EngineSnapshot.h"
#include "ShellPolicy/ServerStatus.h"
#include "ShellPolicy/StatusSummary.h"
#include "ShellPolicy/UpdateOffer.h"

namespace nimbal::StatusMenu {

// Which row it is, and so what choosing it does.
enum class RowId {
    update,
    updateSeparator,
    header,
    detail,
    // The engine's own words on why the model failed, under the detail.
    failure,
    drafters,
    draftersDetail,
    draftersAction,
    engineSeparator,
    eject,
    switchModel,
    switchSeparator,
    server,
    serverLine,
    copyAddress,
    showServer,
    serverSeparator,
    open,
    checkForUpdates,
    quitSeparator,
    quit,
    // The switch submenu's: one per model, or the one row saying why there is none, then the
    // page's full switcher.
    model,
    noModels,
    showAllSeparator,
    showAll,
};

enum class Toggle { none, check, radio };

enum class Symbol { none, warning, updateReady, updateAvailable };

struct Row {
    RowId id;
    bool separator = false;
    // A plain label: a menu label carries no styling.
    std::string title;
    bool visible = true;
    bool enabled = true;
    Toggle toggle = Toggle::none;
    bool on = false;
    std::optional<std::string> description;
    Symbol symbol = Symbol::none;
    std::int64_t indentation = 0;
    // Chosen by the platform's command modifier with this key.
    std::optional<std::string> key;
    // The model a model row loads.
    std::string model;
    // The row opens a submenu. Its rows are listed only when they were asked for (see
    // `Inputs::models`); absent, the submenu keeps the rows it was last given.
    bool submenu = false;
    std::optional<std::vector<Row>> children;
    bool operator==(const Row&) const = default;
};

// What a render reads.
struct Inputs {
    std::string appName;
    std::optional<EngineSnapshot> engine;
    std::optional<ServerText::Status> server;
    // The backend exists and knows its port.
    bool backendReady = false;
    // The host that serves the loaded model, for a model on another machine.
    std::optional<std::string> hostName;
    UpdateOffer offer;
    // The updater exists and can start a check now.
    bool canCheckForUpdates = false;
    // The model list, given when the switch submenu's rows are wanted: it is about to show or
    // is open. Sorting and naming every model is left out of the other renders.
    struct Models {
        std::vector<ListedModel> list;
        // The list has been read at least once.
        bool known = false;
        // The list's rows as StatusSummary::rankedSwitchRows gives them, made once per list by
        // the caller that keeps them; given, `list` is not read and `listed` says whether the
        // list held any model.
        std::shared_ptr<const std::vector<StatusSummary::Row>> ranked = nullptr;
        bool listed = false;
    };
    std::optional<Models> models;
};

struct View {
    // The button's tooltip and accessibility label.
    std::string buttonText;
    // No model is loaded: the mark is shown dimmed.
    bool dimmed = false;
    std::vector<Row> rows;
    bool operator==(const View&) const = default;
};

View view(const Inputs& in, const StatusSummary::ShortName& shortName);

// The longest line of the failure row, in characters, and how many lines it shows at most;
// a longer message ends in "…".
constexpr std::size_t failureLineLength = 60;
constexpr std::size_t failureLines = 3;

// The first row with `id` among `rows` and their listed submenus; null when there is none.
const Row* find(const std::vector<Row>& rows, RowId id);

// While the menu is open, the engine is read every second when this holds: a model loads or a
// drafter download runs.
bool refreshesWhileOpen(const std::optional<EngineSnapshot>& e);

// Choosing model `id` loads it unless it is the loaded, healthy model.
bool pickLoads(const std::optional<EngineSnapshot>& e, const std::string& id);

}  // namespace nimbal::StatusMenu

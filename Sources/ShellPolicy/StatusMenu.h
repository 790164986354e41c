#pragma once
// The status item's menu and button as plain values: the fixed rows in their order with the
// titles they are created with, and for a given engine, server, model list and update offer,
// what every row reads, whether it shows, whether it can be chosen, and what the switch
// submenu lists. The status item turns these values into the exported menu.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ShellPolicy/EngineSnapshot.h"
#include "ShellPolicy/ServerStatus.h"
#include "ShellPolicy/StatusSummary.h"
#include "ShellPolicy/UpdateOffer.h"

namespace nimbal::StatusMenu {

enum class Row {
    update,
    updateSeparator,
    header,
    detail,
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
};

struct RowSpec {
    Row row;
    bool separator = false;
    // The title it is created with.
    std::string title;
    // Never enabled (the header and detail rows only say something).
    bool fixedDisabled = false;
    std::int64_t indentation = 0;
    bool operator==(const RowSpec&) const = default;
};

// Every row of the status menu, in order.
std::vector<RowSpec> rows(std::string_view appName);

// The quit row's key: the platform's command modifier with "q".
inline constexpr std::string_view quitKey = "q";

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
};

enum class Symbol { none, warning, updateReady, updateAvailable };

struct Item {
    std::string title;
    bool visible = true;
    bool enabled = true;
    // Present for the rows that carry a check mark.
    std::optional<bool> on;
    std::optional<std::string> tooltip;
    Symbol symbol = Symbol::none;
    bool operator==(const Item&) const = default;
};

struct View {
    // The button's tooltip and accessibility label.
    std::string buttonText;
    // No model is loaded: the mark is shown dimmed.
    bool dimmed = false;
    Item update;
    bool updateSeparatorVisible = false;
    Item header;
    Item detail;
    Item drafters;
    Item draftersDetail;
    Item draftersAction;
    Item eject;
    Item switchModel;
    Item server;
    Item serverLine;
    Item copyAddress;
    Item checkForUpdates;
    bool operator==(const View&) const = default;
};

View view(const Inputs& in, const StatusSummary::ShortName& shortName);

// One entry of the switch submenu.
struct SwitchEntry {
    enum class Kind { model, placeholder, separator, showAll };
    Kind kind = Kind::model;
    std::string title;
    // Models only.
    std::string id;
    std::optional<std::string> detail;
    bool current = false;
    bool operator==(const SwitchEntry&) const = default;
};

// The submenu for the model list: its rows, or one placeholder, then "Show All Models…"
// when rows were left out.
std::vector<SwitchEntry> switchMenu(const std::vector<ListedModel>& models, bool modelsKnown,
                                    const std::optional<std::string>& current,
                                    const StatusSummary::ShortName& shortName);

// While the menu is open, the engine is read every second when this holds: a model loads or a
// drafter download runs.
bool refreshesWhileOpen(const std::optional<EngineSnapshot>& e);

// Choosing model `id` loads it unless it is the loaded, healthy model.
bool pickLoads(const std::optional<EngineSnapshot>& e, const std::string& id);

}  // namespace nimbal::StatusMenu

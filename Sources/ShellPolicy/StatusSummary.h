#pragma once
// Every sentence the shell shows about the engine, the model list, the API server and the
// drafter models, as pure functions of the backend records.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ShellPolicy/EngineSnapshot.h"
#include "ShellPolicy/ServerStatus.h"

namespace nimbal {

namespace StatusSummary {

inline constexpr std::int64_t maxNameLength = 32;
inline constexpr std::int64_t maxSwitchRows = 20;

// Gives the short name to show for a display name and its usable quantisation label.
using ShortName =
    std::function<std::string(const std::string& name, const std::optional<std::string>& quant)>;

struct Row {
    std::string id;
    std::string title;
    std::optional<std::string> detail = std::nullopt;
    bool current = false;

    bool operator==(const Row&) const = default;
};

struct SwitchRows {
    std::vector<Row> rows;
    // How many usable models the rows leave out.
    std::int64_t more = 0;

    bool operator==(const SwitchRows&) const = default;
};

// Trimmed, line feeds as spaces, at most `limit` characters (ending in "…" when cut).
std::string truncate(std::string_view text, std::int64_t limit);
std::optional<std::string> usableQuant(const std::optional<std::string>& quant);

// `shortName` is never called for an idle engine or a missing model.
std::optional<std::string> modelName(const std::optional<EngineSnapshot>& e,
                                     const ShortName& shortName);
std::string headline(const std::optional<EngineSnapshot>& e, const ShortName& shortName);
std::optional<std::string> stateText(const std::optional<EngineSnapshot>& e);
std::optional<std::string> detail(const std::optional<EngineSnapshot>& e,
                                  const std::optional<std::string>& hostName);
std::string accessibilityLabel(std::string_view app, const std::optional<EngineSnapshot>& e,
                               const std::optional<std::string>& hostName,
                               const ShortName& shortName);
bool canEject(const std::optional<EngineSnapshot>& e);
std::string switchTitle(const std::optional<EngineSnapshot>& e);
// Local models first, each group in name order; the current model is kept even beyond
// `limit`, in the last row.
SwitchRows switchRows(const std::vector<ListedModel>& models,
                      const std::optional<std::string>& current, std::int64_t limit,
                      const ShortName& shortName);
// switchRows in two steps, so a long list is named and sorted once, not at each showing: every
// row a list offers, in order, none marked current; then the rows shown for one current model.
std::vector<Row> rankedSwitchRows(const std::vector<ListedModel>& models,
                                  const ShortName& shortName);
SwitchRows pickSwitchRows(const std::vector<Row>& ranked, const std::optional<std::string>& current,
                          std::int64_t limit);

}  // namespace StatusSummary

namespace ServerText {

bool isOn(const std::optional<Status>& s);
std::optional<std::string> statusLine(const std::optional<Status>& s);
std::optional<std::string> baseURL(const std::optional<Status>& s);
// A curl command, one option per line, that pastes into a shell as one command.
std::optional<std::string> exampleRequest(const std::optional<Status>& s);

}  // namespace ServerText

namespace DraftersText {

struct Action {
    enum class Kind { none, get, reload };
    Kind kind = Kind::none;
    // The menu title, for `get` only.
    std::string title;

    static Action none() { return {}; }
    static Action get(std::string title) { return {Kind::get, std::move(title)}; }
    static Action reload() { return {Kind::reload, {}}; }

    bool operator==(const Action&) const = default;
};

// A byte count in decimal units as the page writes it: "1.7 GB", "500 MB", "9.5 KB".
std::string size(double bytes);
// Present only while a ready model runs without working drafters; the other functions say
// nothing otherwise.
std::optional<std::string> warning(const std::optional<EngineSnapshot>& e);
std::optional<std::string> detail(const std::optional<EngineSnapshot>& e);
Action action(const std::optional<EngineSnapshot>& e);

}  // namespace DraftersText

}  // namespace nimbal

/*
 * Turns one set of inputs into a complete View, keeping no state between calls. The conditional
 * texts are worked out first, then laid into one fixed list where a row that does not apply is
 * hidden, not left out, so top-level rows hold the same positions in each render. The switch
 * submenu is the exception: its rows are built from the model list, and just when that list is
 * given. The remaining functions search the finished rows or judge the engine snapshot by itself.
 */
#include "ShellPolicy/StatusMenu.h"

#include "ShellPolicy/Text.h"

namespace nimbal::StatusMenu {

namespace {

Row separator(RowId id, bool visible = true) {
    return {.id = id, .separator = true, .visible = visible};
}

// The submenu for the model list: its rows, or one row saying why there is none, then
// "Show All Models…" when rows were left out.
std::vector<Row> switchRows(const Inputs::Models& models, const std::optional<std::string>& current,
                            const StatusSummary::ShortName& shortName) {
    // Both branches take the same current model and the same row limit; they differ in whether the
    // ranking was made beforehand or is worked out here from the list.
    const auto found =
        models.ranked
            ? StatusSummary::pickSwitchRows(*models.ranked, current, StatusSummary::maxSwitchRows)
            : StatusSummary::switchRows(models.list, current, StatusSummary::maxSwitchRows,
                                        shortName);
    // With a ranking given the list may be empty even though models exist, so its emptiness can't
    // be used and the caller's flag stands in.
    const bool listed = models.ranked ? models.listed : !models.list.empty();
    std::vector<Row> out;
    for (const auto& row : found.rows) {
        Row r{.id = RowId::model,
              .title = row.title,
              .toggle = Toggle::radio,
              .on = row.current,
              .model = row.id};
        // The description is built from row.title, not r.title, which by now already holds the
        // detail.
        if (row.detail) {
            // The detail follows the title after two spaces; read out, a comma parts them.
            r.title += "  " + *row.detail;
            r.description = row.title + ", " + *row.detail;
        }
        out.push_back(std::move(r));
    }
    // An unread list comes first, whatever the other flags say. Once it is known, models that
    // exist but yield no row read "No models can load", and an empty list reads "No models found".
    // Either way the submenu has at least one row.
    if (found.rows.empty()) {
        const char* text = !models.known ? "Finding models\u2026"
                           : listed      ? "No models can load"
                                         : "No models found";
        out.push_back({.id = RowId::noModels, .title = text, .enabled = false});
    }
    // The page's full switcher is for the models the menu had no room for.
    if (found.more < 1) return out;
    out.push_back(separator(RowId::showAllSeparator));
    out.push_back({.id = RowId::showAll, .title = "Show All Models\u2026"});
    return out;
}

// The words of a message, between blanks and line breaks.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            word += c;
        } else if (!word.empty()) {
            out.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is gathered.
            word.clear();
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

// A message as lines of at most `failureLineLength` characters, broken between words (a word
// longer than a line is cut), at most `failureLines` of them, the last ending in "…" when
// there was more.
std::string wrapped(std::string_view message) {
    std::vector<std::string> lines;
    std::string line;
    // Length of the pending line in graphemes, kept in step with it; 0 means no line is pending.
    std::size_t length = 0;
    auto addWord = [&](std::string word) {
        std::size_t n = Text::graphemeCount(word);
        // The extra 1 is the joining space: after 50 characters a word of 9 fits exactly (50 + 1 +
        // 9 = 60), while one of 10 starts a new line.
        if (length > 0 && length + 1 + n <= failureLineLength) {
            line += ' ' + word;
            length += 1 + n;
            return;
        }
        if (length > 0) lines.push_back(std::move(line));
        // A word of 130 characters gives two full lines of 60 and leaves 10 as the pending line,
        // which later words may still join. The count is in graphemes but the erase is in bytes,
        // hence head.size().
        while (n > failureLineLength) {
            std::string head = Text::graphemePrefix(word, failureLineLength);
            word.erase(0, head.size());
            n = Text::graphemeCount(word);
            lines.push_back(std::move(head));
        }
        line = std::move(word);
        length = n;
    };
    for (auto& word : words(message)) addWord(std::move(word));
    // The last line is still pending when the words run out; a blank message has none and gives an
    // empty result.
    if (length > 0) lines.push_back(std::move(line));

    if (lines.size() > failureLines) {
        lines.resize(failureLines);
        std::string& last = lines.back();
        // Room is made for the "…": a full line of 60 is cut to 59 so that the mark brings it back
        // to 60. A shorter line keeps all its words.
        if (Text::graphemeCount(last) >= failureLineLength)
            last = Text::graphemePrefix(last, failureLineLength - 1);
        while (!last.empty() && last.back() == ' ') last.pop_back();
        last += "\u2026";
    }
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

// The words of a text, one space between each: how it reads out, whatever its line breaks.
std::string readOut(std::string_view text) {
    // Used to compare the wrapped failure with the original. Line breaks alone make no difference,
    // but an added "…" does, and so does a word cut across two lines, since the cut reads as a
    // space.
    std::string out;
    for (const auto& word : words(text)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

}  // namespace

View view(const Inputs& in, const StatusSummary::ShortName& shortName) {
    const auto& e = in.engine;
    View v;
    v.buttonText = StatusSummary::accessibilityLabel(in.appName, e, in.hostName, shortName);
    if (auto suffix = in.offer.accessibilitySuffix()) v.buttonText += ", " + *suffix;
    // Follows from whether a model name can be given, not from the engine's phase directly.
    v.dimmed = !StatusSummary::modelName(e, shortName).has_value();

    const auto update = in.offer.menuTitle();
    const auto detail = StatusSummary::detail(e, in.hostName);
    std::optional<std::string> failure;
    // Set in the error phase alone, and only beside a detail text. It serves twice: whole as the
    // detail row's description, and wrapped as a row of its own.
    if (detail && e && e->status == EngineSnapshot::Phase::error) failure = e->message;
    const std::string failureText = failure ? wrapped(*failure) : std::string();
    const auto warning = DraftersText::warning(e);
    const auto draftersDetail = DraftersText::detail(e);
    const auto action = DraftersText::action(e);
    // The last title also covers the case of no action, where the row is hidden and its text is
    // not seen.
    const auto actionTitle = action.kind == DraftersText::Action::Kind::get ? action.title
                             : action.kind == DraftersText::Action::Kind::reload
                                 ? std::string("Reload Model")
                                 : std::string("Get Drafters");
    const auto serverLine = ServerText::statusLine(in.server);
    // Stays absent without a model list, which tells the renderer to keep the submenu's earlier
    // rows; an empty list would not mean the same.
    std::optional<std::vector<Row>> switchMenu;
    if (in.models) {
        const auto current =
            e && e->model ? std::optional<std::string>(e->model->id) : std::nullopt;
        switchMenu = switchRows(*in.models, current, shortName);
    }

    // The header and detail rows and the drafters' warning only say something: never chosen.
    v.rows = {
        {.id = RowId::update,
         .title = update.value_or(""),
         .visible = update.has_value(),
         .symbol = in.offer.stage == UpdateOffer::Stage::readyToRestart ? Symbol::updateReady
                                                                        : Symbol::updateAvailable},
        separator(RowId::updateSeparator, update.has_value()),
        {.id = RowId::header, .title = StatusSummary::headline(e, shortName), .enabled = false},
        {.id = RowId::detail,
         .title = detail.value_or(""),
         .visible = detail.has_value(),
         .enabled = false,
         .description = failure},
        // Shown, so that it is seen; wrapped, as a menu row does not.
        {.id = RowId::failure,
         .title = failureText,
         .visible = !failureText.empty(),
         .enabled = false,
         // Whole in its description only when the row had to cut it: the same words again
         // would be read out twice.
         .description = failureText.empty() || readOut(failureText) == readOut(*failure)
                            ? std::nullopt
                            : failure},
        {.id = RowId::drafters,
         .title = warning.value_or(""),
         .visible = warning.has_value(),
         .enabled = false,
         .description = warning ? std::optional<std::string>("Warning") : std::nullopt,
         .symbol = warning ? Symbol::warning : Symbol::none},
        {.id = RowId::draftersDetail,
         .title = draftersDetail.value_or(""),
         .visible = draftersDetail.has_value(),
         .enabled = false,
         .indentation = 1},
        {.id = RowId::draftersAction,
         .title = actionTitle,
         .visible = action.kind != DraftersText::Action::Kind::none,
         .indentation = 1},
        separator(RowId::engineSeparator),
        {.id = RowId::eject, .title = "Eject Model", .enabled = StatusSummary::canEject(e)},
        {.id = RowId::switchModel,
         .title = StatusSummary::switchTitle(e),
         .enabled = in.backendReady,
         .submenu = true,
         .children = std::move(switchMenu)},
        separator(RowId::switchSeparator),
        {.id = RowId::server,
         .title = "Server",
         .enabled = in.backendReady,
         .toggle = Toggle::check,
         .on = ServerText::isOn(in.server)},
        {.id = RowId::serverLine,
         .title = serverLine.value_or(""),
         .visible = serverLine.has_value(),
         .indentation = 1},
        {.id = RowId::copyAddress,
         .title = "Copy Server Address",
         .enabled = ServerText::baseURL(in.server).has_value()},
        {.id = RowId::showServer, .title = "Show Server"},
        separator(RowId::serverSeparator),
        {.id = RowId::open, .title = "Open " + in.appName},
        {.id = RowId::checkForUpdates,
         .title = "Check for Updates\u2026",
         .enabled = in.canCheckForUpdates},
        separator(RowId::quitSeparator),
        {.id = RowId::quit, .title = "Quit " + in.appName, .key = "q"},
    };
    return v;
}

// Depth first: a row's children are searched before the row after it. The pointer leads into the
// given rows, so it holds only while they live unchanged.
const Row* find(const std::vector<Row>& rows, RowId id) {
    for (const auto& row : rows) {
        if (row.id == id) return &row;
        if (row.children)
            if (const Row* inner = find(*row.children, id)) return inner;
    }
    return nullptr;
}

bool refreshesWhileOpen(const std::optional<EngineSnapshot>& e) {
    if (!e) return false;
    if (e->status == EngineSnapshot::Phase::loading) return true;
    // A missing drafters record or job counts as nothing running.
    return e->drafters && e->drafters->job && e->drafters->job->active == true;
}

bool pickLoads(const std::optional<EngineSnapshot>& e, const std::string& id) {
    // Picking the current model again while it is still loading gives false, so the load is not
    // asked for twice; after an error the same pick is a retry.
    if (!e || !e->model || e->model->id != id) return true;
    return e->status == EngineSnapshot::Phase::error;
}

}  // namespace nimbal::StatusMenu

/*
 * Turns engine snapshots, model lists and server records into the texts, rows and actions of a
 * status display, keeping no state of its own between calls. An absent result means there is
 * nothing to say: modelName and stateText decide that for the engine, and headline, detail and
 * accessibilityLabel build on them. The switch list is ranked first and then cut for one current
 * model. An example request exists only where baseURL gives an address, and the drafters' warning,
 * detail and action all pass one gate, notWorking.
 */
#include "ShellPolicy/StatusSummary.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "ShellPolicy/PagePolicy.h"
#include "ShellPolicy/PlatformTexts.h"
#include "ShellPolicy/Text.h"

namespace nimbal {

namespace {

using Phase = EngineSnapshot::Phase;

constexpr std::string_view ellipsis = "\u2026";
constexpr std::string_view remoteService = "OpenRouter";
constexpr std::string_view unnamedHost = "a remote host";

std::string number(std::int64_t n) {
    return std::to_string(n);
}

bool nonEmpty(const std::optional<std::string>& s) {
    return s && !s->empty();
}

std::string shownName(const std::string& id, const std::optional<std::string>& name,
                      const std::optional<std::string>& quant,
                      const StatusSummary::ShortName& shortName) {
    return StatusSummary::truncate(shortName(name.value_or(id), StatusSummary::usableQuant(quant)),
                                   StatusSummary::maxNameLength);
}

}  // namespace

namespace StatusSummary {

std::string truncate(std::string_view text, std::int64_t limit) {
    std::string s = Text::trimWhitespaceAndNewlines(text);
    std::replace(s.begin(), s.end(), '\n', ' ');
    if (limit < 2) return s;
    // No more bytes than the limit is no more characters: most names need no counting.
    if (s.size() <= static_cast<std::size_t>(limit)) return s;
    // Bytes overstate the length of non-ASCII text: 20 two-byte letters are 40 bytes, yet fit a
    // limit of 32 and stay whole.
    if (Text::graphemeCount(s) <= static_cast<std::size_t>(limit)) return s;
    // One character is left free for the ellipsis, so a limit of 32 keeps 31. Trimming again
    // prevents a space before it.
    std::string kept =
        Text::trimWhitespace(Text::graphemePrefix(s, static_cast<std::size_t>(limit - 1)));
    return kept + std::string(ellipsis);
}

std::optional<std::string> usableQuant(const std::optional<std::string>& quant) {
    if (!quant || quant->empty() || *quant == "remote") return std::nullopt;
    return quant;
}

std::optional<std::string> modelName(const std::optional<EngineSnapshot>& e,
                                     const ShortName& shortName) {
    if (!e || e->status == Phase::idle || !e->model) return std::nullopt;
    return shownName(e->model->id, e->model->name, e->model->quant, shortName);
}

std::string headline(const std::optional<EngineSnapshot>& e, const ShortName& shortName) {
    return modelName(e, shortName).value_or("No model loaded");
}

std::optional<std::string> stateText(const std::optional<EngineSnapshot>& e) {
    if (!e || !e->model) return std::nullopt;
    switch (e->status) {
        case Phase::idle:
            return std::nullopt;
        case Phase::loading: {
            if (!e->percent || !std::isfinite(*e->percent)) return "Loading";
            double p = *e->percent;
            // The figure is held within 0 to 100 before rounding: 41.5 shows 42, 130 shows 100 and
            // -3 shows 0.
            std::int64_t n = p <= 0 ? 0 : Text::roundHalfAwayFromZero(std::min(p, 100.0));
            return "Loading " + number(n) + "%";
        }
        case Phase::ready:
            return e->generating.value_or(false) ? "Generating" : "Ready";
        case Phase::error:
            return "Failed to load";
    }
    return std::nullopt;
}

std::optional<std::string> detail(const std::optional<EngineSnapshot>& e,
                                  const std::optional<std::string>& hostName) {
    auto state = stateText(e);
    if (!state) return std::nullopt;
    // A state text exists only with a snapshot that has a model, so e and its model are read
    // unchecked here.
    const auto& backend = e->model->backend;
    if (backend == "remote") return *state + " on " + std::string(remoteService);
    if (backend == "host") return *state + " on " + hostName.value_or(std::string(unnamedHost));
    return state;
}

std::string accessibilityLabel(std::string_view app, const std::optional<EngineSnapshot>& e,
                               const std::optional<std::string>& hostName,
                               const ShortName& shortName) {
    auto name = modelName(e, shortName);
    auto d = detail(e, hostName);
    // Both are present or absent together, as each needs a model on an engine that is not idle.
    // Lower-casing touches the first character alone: "Ready on OpenRouter" becomes "ready on
    // OpenRouter" after the name.
    if (name && d) return std::string(app) + ": " + *name + ", " + Text::lowerFirst(*d);
    return std::string(app) + ": no model loaded";
}

bool canEject(const std::optional<EngineSnapshot>& e) {
    return e && e->model && e->status != Phase::idle;
}

std::string switchTitle(const std::optional<EngineSnapshot>& e) {
    return canEject(e) && e->status != Phase::error ? "Switch Model" : "Load Model";
}

std::vector<Row> rankedSwitchRows(const std::vector<ListedModel>& models,
                                  const ShortName& shortName) {
    struct Ranked {
        Row row;
        bool local;
        std::string key;
    };
    std::vector<Ranked> all;
    all.reserve(models.size());
    // The rows stay where they are made; their places are sorted.
    for (const auto& m : models) {
        // An unset needsKey counts as no key needed. Models that need one get no row, so they are
        // not counted among the rows left out either.
        if (m.needsKey.value_or(false)) continue;
        Row row{m.id, shownName(m.id, m.name, m.quant, shortName)};
        if (m.backend == "remote") {
            row.detail = std::string(remoteService);
        } else if (m.backend == "host") {
            row.detail = m.hostName.value_or(std::string(unnamedHost));
        } else {
            row.detail = usableQuant(m.quant);
        }
        const bool local = m.backend != "remote" && m.backend != "host";
        // The key has to be made before the next line moves the row, and its title, away.
        std::string key = Text::nameSortKey(row.title);
        all.push_back({std::move(row), local, std::move(key)});
    }
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Local rows first, each group by title, then by detail; equal rows keep the list's order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        const Ranked& a = all[i];
        const Ranked& b = all[j];
        if (a.local != b.local) return a.local;
        // std::string compares its bytes as unsigned, which is the order nameSortKey makes its
        // keys for.
        if (int byTitle = a.key.compare(b.key); byTitle != 0) return byTitle < 0;
        return Text::compareCodePoints(a.row.detail.value_or(""), b.row.detail.value_or("")) < 0;
    });
    std::vector<Row> out;
    out.reserve(all.size());
    for (std::size_t i : order) out.push_back(std::move(all[i].row));
    return out;
}

SwitchRows pickSwitchRows(const std::vector<Row>& ranked, const std::optional<std::string>& current,
                          std::int64_t limit) {
    const std::int64_t total = static_cast<std::int64_t>(ranked.size());
    // A limit below 1 becomes 0 and one above the list its length, so begin() + k stays inside the
    // list.
    const std::int64_t k = limit < 1 ? 0 : std::min(limit, total);
    SwitchRows result;
    result.rows.assign(ranked.begin(), ranked.begin() + k);
    for (auto& row : result.rows) row.current = current && *current == row.id;
    if (!result.rows.empty() && current) {
        // With distinct ids, a current model already among the first k rows is not found here and
        // the rows stay as they are. With 25 ranked rows, a limit of 20 and the current model at
        // index 23, the rows are indices 0 to 18 and then 23, and 5 are left out.
        auto beyond = std::find_if(ranked.begin() + k, ranked.end(),
                                   [&](const Row& r) { return r.id == *current; });
        if (beyond != ranked.end()) {
            result.rows.back() = *beyond;
            result.rows.back().current = true;
        }
    }
    result.more = std::max<std::int64_t>(0, total - static_cast<std::int64_t>(result.rows.size()));
    return result;
}

SwitchRows switchRows(const std::vector<ListedModel>& models,
                      const std::optional<std::string>& current, std::int64_t limit,
                      const ShortName& shortName) {
    return pickSwitchRows(rankedSwitchRows(models, shortName), current, limit);
}

}  // namespace StatusSummary

namespace ServerText {

namespace {

// Inside '...' only a quote is special: close, escaped quote, reopen.
std::string insideSingleQuotes(std::string_view text) {
    // The result is only valid between single quotes that the caller writes: it's becomes it'\''s.
    std::string out;
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out;
}

// An ordinary URL stays as it is; anything a shell would read specially gets quoted.
std::string shellWord(std::string_view text) {
    // The parameter is unsigned because std::isalnum is undefined for negative char values, which
    // non-ASCII bytes can be.
    auto plain = [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view(":/._~%@+,=-").find(static_cast<char>(c)) != std::string_view::npos;
    };
    // all_of is true for an empty range, so empty text is tested first; it must become '' to
    // remain a word. A "?" or "&" in an address is not in the plain set and leads to quoting.
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
    return "'" + insideSingleQuotes(text) + "'";
}

}  // namespace

bool isOn(const std::optional<Status>& s) {
    if (!s) return false;
    // An explicit enabled value wins, so a server switched on but not listening counts as on;
    // without one, listening decides.
    return s->enabled.value_or(s->listening);
}

std::optional<std::string> statusLine(const std::optional<Status>& s) {
    if (!s) return std::nullopt;
    if (s->listening && s->port) {
        std::string line = "Listening on 127.0.0.1:" + number(*s->port);
        std::int64_t requests = s->requests.value_or(0);
        if (requests >= 1) {
            line += " \u00B7 " + number(requests) + " request";
            if (requests != 1) line += "s";
        }
        return line;
    }
    if (nonEmpty(s->error)) return "Not running: " + *s->error;
    return std::nullopt;
}

std::optional<std::string> baseURL(const std::optional<Status>& s) {
    if (!s || !s->listening) return std::nullopt;
    if (nonEmpty(s->url)) return s->url;
    if (s->port) return PagePolicy::loopbackAddress(*s->port, "/v1");
    return std::nullopt;
}

std::optional<std::string> exampleRequest(const std::optional<Status>& s) {
    auto base = baseURL(s);
    if (!base) return std::nullopt;
    // The text is pasted into a shell, so what the backend sends must stay one word there.
    std::vector<std::string> lines{"curl " + shellWord(*base + "/chat/completions"),
                                   "  -H 'Content-Type: application/json'"};
    if (nonEmpty(s->localKey)) {
        lines.push_back("  -H 'Authorization: Bearer " + insideSingleQuotes(*s->localKey) + "'");
    }
    lines.push_back(
        R"(  -d '{"model": "local", "messages": [{"role": "user", "content": "Hello"}]}')");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The backslash must be the last character on its line for the shell to join the next one;
        // the final line gets none, so the command ends there.
        if (i > 0) text += " \\\n";
        text += lines[i];
    }
    return text;
}

}  // namespace ServerText

namespace DraftersText {

namespace {

constexpr double defaultDownload = 1700000000.0;

// Only these states open the drafter texts; any other gives no warning, detail or action.
constexpr std::array<std::string_view, 5> notWorkingStates{"missing", "unsupported", "reload",
                                                           "building", "queued"};

// The drafters' state when the drafter texts apply at all.
const EngineSnapshot::Drafters::Loaded* notWorking(const std::optional<EngineSnapshot>& e) {
    // A non-null result means the snapshot, its drafters and the loaded state are all present,
    // which the callers rely on. It points into e and is valid only as long as e is.
    if (!e || e->status != Phase::ready || !e->drafters || !e->drafters->loaded) return nullptr;
    const auto& loaded = *e->drafters->loaded;
    if (loaded.engine != "quold" || !loaded.state) return nullptr;
    if (std::find(notWorkingStates.begin(), notWorkingStates.end(), *loaded.state) ==
        notWorkingStates.end()) {
        return nullptr;
    }
    return &loaded;
}

std::string buildingText(const EngineSnapshot::Drafters& drafters) {
    const auto& loaded = *drafters.loaded;
    const auto& job = drafters.job;
    // Progress of the job takes precedence over the figures in loaded; with neither, the count is
    // 0.
    double received = 0;
    if (job && job->received) {
        received = *job->received;
    } else if (loaded.received) {
        received = *loaded.received;
    }
    std::optional<double> total;
    if (job && job->total) {
        total = job->total;
    } else if (loaded.total) {
        total = loaded.total;
    } else {
        total = loaded.download;
    }
    // Written as a negated test so NaN is caught along with zero and negative totals; the division
    // below needs a positive one.
    if (!total || !(*total > 0)) return "Getting drafters";
    // Receiving more than the total still shows 100%; 425 MB of 1.7 GB is 0.25 and shows 25%.
    double fraction = std::min(received / *total, 1.0);
    return "Getting drafters: " + number(Text::roundHalfAwayFromZero(fraction * 100)) + "%";
}

}  // namespace

// The page's rule (format.js `bytes`), step for step, so the tray and the page print the same
// text for the same count: decimal units, whole numbers from 10 up, else one decimal.
std::string size(double bytes) {
    if (!std::isfinite(bytes)) return {};
    constexpr std::array<std::string_view, 5> units{"B", "KB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    double n = bytes;
    while (std::fabs(n) >= 1000 && unit < units.size() - 1) {
        n /= 1000;
        ++unit;
    }
    // JavaScript's Math.round: the nearest whole number, halves towards +infinity.
    auto round = [](double v) {
        const double down = std::floor(v);
        // Comparing the fraction avoids adding 0.5, which can itself round up a value just below a
        // half. Here 2.5 gives 3 and -2.5 gives -2.
        return v - down >= 0.5 ? down + 1 : down;
    };
    const std::string unitText = " " + std::string(units[unit]);
    if (std::fabs(n) >= 10 || unit == 0)
        return number(Text::roundHalfAwayFromZero(round(n))) + unitText;
    const std::int64_t tenths = Text::roundHalfAwayFromZero(round(n * 10));
    // Division truncates towards zero, so -1500 bytes gives tenths -15, whole -1 and rest -5,
    // printed as "-1.5 KB".
    const std::int64_t whole = tenths / 10;
    const std::int64_t rest = tenths % 10;
    const std::string sign = tenths < 0 && whole == 0 ? "-" : "";
    return sign + number(whole) + "." + number(rest < 0 ? -rest : rest) + unitText;
}

std::optional<std::string> warning(const std::optional<EngineSnapshot>& e) {
    const auto* loaded = notWorking(e);
    if (!loaded) return std::nullopt;
    // The gain is a fraction, 0.35 giving 35%; 20 stands in when the backend gives none.
    std::int64_t percent = loaded->gain ? Text::roundHalfAwayFromZero(*loaded->gain * 100) : 20;
    return "Running without drafters, about " + number(percent) + "% slower";
}

std::optional<std::string> detail(const std::optional<EngineSnapshot>& e) {
    const auto* loaded = notWorking(e);
    if (!loaded) return std::nullopt;
    const std::string& state = *loaded->state;
    if (state == "building") return buildingText(*e->drafters);
    if (state == "queued") {
        const auto& job = e->drafters->job;
        if (job && nonEmpty(job->waiting)) return "Getting drafters next, " + *job->waiting;
        return "Getting drafters next";
    }
    if (state == "unsupported") return PlatformTexts::draftersUnsupported();
    // The missing and reload states end here without a detail; action offers their remedy.
    return std::nullopt;
}

Action action(const std::optional<EngineSnapshot>& e) {
    const auto* loaded = notWorking(e);
    if (!loaded) return Action::none();
    if (*loaded->state == "missing") {
        return Action::get("Get Drafters (" + size(loaded->download.value_or(defaultDownload)) +
                           ")");
    }
    if (*loaded->state == "reload") return Action::reload();
    return Action::none();
}

}  // namespace DraftersText

}  // namespace nimbal

// Feeds arbitrary bytes to every backend record decoder and runs the status texts over what
// decodes, checking the properties the menus rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ShellPolicy/EngineSnapshot.h"
#include "ShellPolicy/ServerStatus.h"
#include "ShellPolicy/StatusSummary.h"
#include "ShellPolicy/Text.h"

using namespace nimbal;

namespace {

// Aborts by hand because assert() disappears when NDEBUG is defined, while the fuzzer has to see
// every broken property as a crash.
void require(bool condition) {
    if (!condition) std::abort();
}

// Plays the naming callback without shortening anything, so "m" with "Q4" becomes "m Q4" and long
// or odd input reaches the status texts whole.
std::string passThrough(const std::string& name, const std::optional<std::string>& quant) {
    return quant ? name + " " + *quant : name;
}

// The limit counts graphemes, not bytes, so a short name may still take many bytes.
void checkName(const std::string& text) {
    require(Text::isValidUtf8(text));
    require(Text::graphemeCount(text) <= static_cast<std::size_t>(StatusSummary::maxNameLength));
}

// An empty optional is a case of its own here. Calls whose results are dropped are made to find
// crashes.
void exercise(const std::optional<EngineSnapshot>& e) {
    if (auto name = StatusSummary::modelName(e, passThrough)) checkName(*name);
    StatusSummary::headline(e, passThrough);
    StatusSummary::detail(e, std::string("host"));
    StatusSummary::detail(e, std::nullopt);
    StatusSummary::accessibilityLabel("Nimbal", e, std::nullopt, passThrough);
    require(StatusSummary::canEject(e) ==
            (e && e->model && e->status != EngineSnapshot::Phase::idle));
    StatusSummary::switchTitle(e);
    // No warning must mean no detail and no action either; with a warning, both merely have to
    // return.
    bool warned = DraftersText::warning(e).has_value();
    if (!warned) {
        require(!DraftersText::detail(e).has_value());
        require(DraftersText::action(e) == DraftersText::Action::none());
    } else {
        DraftersText::detail(e);
        DraftersText::action(e);
    }
}

}  // namespace

// Each decoder gets the same bytes, and only a successful decode goes on to the texts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto engine = decodeJsonText<EngineSnapshot>(text);
    if (engine) exercise(engine.value());
    exercise(std::nullopt);

    if (auto status = decodeJsonText<ServerText::Status>(text)) {
        std::optional<ServerText::Status> s = status.value();
        ServerText::isOn(s);
        ServerText::statusLine(s);
        auto base = ServerText::baseURL(s);
        require(ServerText::exampleRequest(s).has_value() == base.has_value());
    }

    if (auto list = decodeJsonText<ModelList>(text)) {
        const auto& models = list.value().models;
        std::optional<std::string> current;
        // Choosing the last model puts the current one outside the first three when the list is
        // longer than the limit of 3.
        if (!models.empty()) current = models.back().id;
        for (std::int64_t limit :
             {std::int64_t{0}, std::int64_t{3}, StatusSummary::maxSwitchRows}) {
            auto rows = StatusSummary::switchRows(models, current, limit, passThrough);
            require(static_cast<std::int64_t>(rows.rows.size()) <=
                    std::max<std::int64_t>(limit, 0));
            // The count of models left out must not go negative, even when the limit exceeds the
            // list.
            require(rows.more >= 0);
            for (const auto& row : rows.rows) checkName(row.title);
        }
    }

    // Nested records are also decoded on their own, so the input need not build the enclosing
    // record first.
    decodeJsonText<EngineSnapshot::Model>(text);
    decodeJsonText<EngineSnapshot::Drafters>(text);
    decodeJsonText<EngineSnapshot::Drafters::Loaded>(text);
    decodeJsonText<EngineSnapshot::Drafters::Job>(text);
    decodeJsonText<ListedModel>(text);

    // The raw bytes as a name: cutting must keep valid text within the limit.
    if (Text::isValidUtf8(text)) {
        checkName(StatusSummary::truncate(text, StatusSummary::maxNameLength));
        Text::upper(text);
        Text::lowerFirst(text);
        Text::compareNames(text, "Model 10");
        Text::compareCodePoints(text, "Model 10");
    }
    return 0;
}

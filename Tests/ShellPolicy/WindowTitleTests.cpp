/*
 * Checks the window title built from an optional engine snapshot: the model's name, a dash and the
 * application name when a model is ready, otherwise the application name alone. The table passes
 * its own name formatter, and each title with a model must also begin with the status item's
 * headline for the same snapshot.
 */
#include <gtest/gtest.h>

#include "ShellPolicy/WindowTitle.h"

using namespace nimbal;
using Phase = EngineSnapshot::Phase;
using Model = EngineSnapshot::Model;

namespace {

// Shows exactly what it was given, so the table sees the name and quant chosen.
std::string tagged(const std::string& name, const std::optional<std::string>& quant) {
    return quant ? name + " [" + *quant + "]" : name;
}

// Builds a snapshot from the fields the title cases vary; generating stays unset unless a case
// passes it.
EngineSnapshot engine(Phase phase, std::optional<Model> model,
                      std::optional<bool> generating = std::nullopt) {
    EngineSnapshot e{phase, std::nullopt, std::nullopt, std::move(model)};
    e.generating = generating;
    return e;
}

const Model qwen{"qwen-id", "Qwen2.5-7B-Instruct", "Q4_K_M"};

}  // namespace

TEST(WindowTitle, NamesTheModelOnlyWhileOneIsReady) {
    // The 40-letter name becomes 31 letters and an ellipsis, 32 characters in all. In the odd name
    // the outer blanks go and the inner newline turns into a space. An absent name falls back to
    // the id, but one of spaces only gives the bare title, not "x". A model placed "remote" loses
    // its quant, while one on a "host" keeps it.
    struct Case {
        const char* what;
        std::optional<EngineSnapshot> e;
        std::string title;
    } cases[] = {
        {"nothing known", std::nullopt, "Nimbal"},
        {"idle", engine(Phase::idle, std::nullopt), "Nimbal"},
        {"idle, a model remembered", engine(Phase::idle, qwen), "Nimbal"},
        {"loading", engine(Phase::loading, qwen), "Nimbal"},
        {"failed", engine(Phase::error, qwen), "Nimbal"},
        {"ready without a model", engine(Phase::ready, std::nullopt), "Nimbal"},
        {"ready", engine(Phase::ready, qwen), "Qwen2.5-7B-Instruct [Q4_K_M] \u2014 Nimbal"},
        {"generating", engine(Phase::ready, qwen, true),
         "Qwen2.5-7B-Instruct [Q4_K_M] \u2014 Nimbal"},
        {"no display name: its id", engine(Phase::ready, Model{"llama3.1:8b"}),
         "llama3.1:8b \u2014 Nimbal"},
        // Plain text: nothing escaped, the status item's trimming and line rule.
        {"odd characters",
         engine(Phase::ready, Model{"x", " <b>Tom & Jerry's</b>\n\"7B\" \u2014 \U0001F999 \n"}),
         "<b>Tom & Jerry's</b> \"7B\" \u2014 \U0001F999 \u2014 Nimbal"},
        {"a long name, cut as the status item cuts it",
         engine(Phase::ready, Model{"x", std::string(40, 'n')}),
         std::string(31, 'n') + "\u2026 \u2014 Nimbal"},
        // Where it runs is the status item's detail, not part of the name.
        {"on OpenRouter", engine(Phase::ready, Model{"r", "llama-3.3-70b", "remote", "remote"}),
         "llama-3.3-70b \u2014 Nimbal"},
        {"on another machine", engine(Phase::ready, Model{"h", "llama3.1", "Q8_0", "host"}),
         "llama3.1 [Q8_0] \u2014 Nimbal"},
        {"a name of spaces only", engine(Phase::ready, Model{"x", "  \n "}), "Nimbal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WindowTitle::text("Nimbal", c.e, tagged), c.title);
        // The same name the status item shows as its headline.
        if (c.title != "Nimbal") {
            // Both calls get the same formatter, so a difference in how either picks or cuts the
            // name shows up here. Bare titles are skipped, having no name to compare.
            EXPECT_TRUE(c.title.starts_with(StatusSummary::headline(c.e, tagged) + " \u2014 "));
        }
    }
}

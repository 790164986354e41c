#pragma once
// What the open panel the page asks for shows: its title and its file filters. The page names
// a purpose the shell knows, or gives a short title and a filter of simple name patterns; the
// rest is refused, so the page cannot make the panel say anything the shell did not mean.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ShellPolicy/Expected.h"

namespace nimbal {

struct OpenPanel {
    struct Filter {
        std::string name;
        // "*" or "*.<letters and digits>", matched whatever the letters' case.
        std::vector<std::string> patterns;
        bool operator==(const Filter&) const = default;
    };

    std::string title;
    // The first is the one shown first; none shows every file.
    std::vector<Filter> filters;
    bool operator==(const OpenPanel&) const = default;

    // "Add documents", every file: the panel of a call without options.
    static OpenPanel documents();
    // "Add Model File": GGUF models, then all files.
    static OpenPanel model();

    // The page's options: absent or null is `documents()`; {purpose: "model"} or
    // {purpose: "documents"}; or {title, filter: {name, patterns}} (either may be left out),
    // whose filter is followed by "All files". Anything else, an unknown member included, is
    // refused with the sentence for the page.
    static Expected<OpenPanel, std::string> fromPage(const nlohmann::json* options);
};

}  // namespace nimbal

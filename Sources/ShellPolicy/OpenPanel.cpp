/*
 * Decides what the file panel shows when the page asks for one. fromPage() checks the page's JSON
 * from the outside in: first the kind of value, then the member names, then each member's content.
 * It returns either a complete panel or one fixed sentence, so a request with one bad part is
 * refused whole and never partly applied.
 */
#include "ShellPolicy/OpenPanel.h"

#include <algorithm>
#include <string_view>

namespace nimbal {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxLabel = 40;
constexpr std::size_t kMaxPatterns = 8;
constexpr std::size_t kMaxExtension = 10;
constexpr const char* kRefused = "invalid file panel options";

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Plain words: letters, digits, single spaces and a little punctuation, nothing that could
// pass for a path, an address or a second line.
bool isPlainLabel(const json& value) {
    // The type test must come first: get_ref throws when the value is not a string.
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxLabel) return false;
    if (text.front() == ' ' || text.back() == ' ' || text.find("  ") != std::string::npos)
        return false;
    // Bytes outside ASCII fail too, so accented letters are refused, and the length limit above
    // counts plain characters.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return isAsciiAlnum(c) || std::string_view(" -'(),").find(c) != std::string_view::npos;
    });
}

bool isSimplePattern(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // Lengths from 3 to 12 pass: "*." and one to ten letters or digits. "*.gguf" passes;
    // "*.tar.gz" fails at its second dot, and a bare "*" is too short, so only allFiles() supplies
    // that pattern.
    if (text.size() < 3 || text.size() > 2 + kMaxExtension || text.compare(0, 2, "*.") != 0)
        return false;
    return std::all_of(text.begin() + 2, text.end(), isAsciiAlnum);
}

OpenPanel::Filter allFiles() {
    return {"All files", {"*"}};
}

}  // namespace

OpenPanel OpenPanel::documents() {
    return {"Add documents", {}};
}

OpenPanel OpenPanel::model() {
    return {"Add Model File", {{"GGUF models", {"*.gguf"}}, allFiles()}};
}

Expected<OpenPanel, std::string> OpenPanel::fromPage(const json* options) {
    if (!options || options->is_null()) return documents();
    const auto refuse = [] { return unexpected(std::string(kRefused)); };
    if (!options->is_object()) return refuse();
    for (const auto& [key, value] : options->items())
        if (key != "purpose" && key != "title" && key != "filter") return refuse();

    if (const auto purpose = options->find("purpose"); purpose != options->end()) {
        // A purpose decides the whole panel.
        if (options->size() != 1) return refuse();
        // A purpose that is not a string equals neither name and falls through to the refusal.
        if (*purpose == "model") return model();
        if (*purpose == "documents") return documents();
        return refuse();
    }

    // Starting from the default panel lets a missing title or filter keep its default, so an empty
    // object gives the same panel as documents().
    OpenPanel panel = documents();
    if (const auto title = options->find("title"); title != options->end()) {
        if (!isPlainLabel(*title)) return refuse();
        panel.title = title->get<std::string>();
    }
    if (const auto filter = options->find("filter"); filter != options->end()) {
        // Exactly two members, with both names found below, leaves no room for an unknown one. The
        // end() tests must stay ahead of the dereferences.
        if (!filter->is_object() || filter->size() != 2) return refuse();
        const auto name = filter->find("name");
        const auto patterns = filter->find("patterns");
        if (name == filter->end() || patterns == filter->end() || !isPlainLabel(*name) ||
            !patterns->is_array() || patterns->empty() || patterns->size() > kMaxPatterns ||
            !std::all_of(patterns->begin(), patterns->end(), isSimplePattern))
            return refuse();
        panel.filters = {{name->get<std::string>(), patterns->get<std::vector<std::string>>()},
                         allFiles()};
    }
    return panel;
}

}  // namespace nimbal

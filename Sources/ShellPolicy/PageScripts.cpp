/*
 * Builds the text of the placeholder page and of the script that runs a page command. Both are
 * joined from fixed pieces, and what callers pass in is encoded first: as HTML text for the
 * placeholder, as a JSON array for the script.
 */
#include "ShellPolicy/PageScripts.h"

#include <nlohmann/json.hpp>

namespace nimbal::PageScripts {
namespace {

// "&" first, so the "&" of "&lt;" is not escaped again.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else
            out += c;
    }
    return out;
}

}  // namespace

// The message and product name land only between tags, never inside an attribute, so quotes need
// no escaping.
std::string placeholder(const std::string& message, Theme::Mode mode, bool delayed,
                        const std::string& productName) {
    std::string html = "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>";
    html += escaped(productName);
    html += "</title><style>\nhtml,body{margin:0;height:100%;background:";
    html += Theme::canvas(mode).cssHex();
    html += ";color:";
    html += Theme::dim(mode).cssHex();
    html +=
        ";\nfont:13px -apple-system,system-ui,sans-serif;display:grid;place-items:center;\n"
        "-webkit-user-select:none;cursor:default}\np{margin:0}";
    if (delayed)
        html +=
            "p{animation:in .18s cubic-bezier(.2,.8,.2,1) .4s both}@keyframes in{from{opacity:0}}"
            "\n@media (prefers-reduced-motion:reduce){p{animation-duration:1ms}}";
    html += "\n</style><p role=\"status\">";
    html += escaped(message);
    html += "</p>";
    return html;
}

std::optional<std::string> run(const std::vector<std::string>& ids) {
    std::string array;
    try {
        // A JSON array of strings is also a JavaScript array literal, so quotes and backslashes in
        // an id arrive escaped. dump() throws on invalid UTF-8.
        array = nlohmann::json(ids).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // not valid UTF-8
    }
    // With no ids the loop has nothing to try and the script gives false.
    return "(() => { const u = window.nimbalUI; if (!u || typeof u.run !== \"function\") return "
           "false;\n  for (const id of " +
           array + ") { if (u.run(id) === true) return true; } return false; })()";
}

}  // namespace nimbal::PageScripts

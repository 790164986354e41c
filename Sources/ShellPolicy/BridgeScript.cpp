/*
 * Builds the JavaScript that gives the page its native API, by placing four constants ahead of a
 * fixed body and wrapping both in one strict-mode function that runs at once. When it runs, the
 * body takes its own copies of the built-ins it needs, then sets up the drag listener,
 * window.nimbal and the title bar listeners. An API call that needs the shell becomes a message
 * with an op name and the secret member, posted through the captured send; quiet is used where the
 * outcome is of no interest. A file drag fills a list of paths that pathForFile later uses up by
 * file name.
 */
#include "ShellPolicy/BridgeScript.h"

#include <nlohmann/json.hpp>

namespace nimbal::BridgeScript {

namespace {

// Writes any text as a JavaScript string literal, quotes included, by dumping it as a JSON string.
// Quotes, backslashes and line breaks come out escaped, so a value such as a"b becomes "a\"b" and
// cannot end its literal early.
std::string literal(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Everything the script calls later is taken here, before the page can replace it. Every
// message is an object literal written out with the secret, so no setter or getter the page
// puts on Object.prototype ever sees a message being built.
constexpr std::string_view kBody = R"JS(
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.nimbal;
  if (!handler) return;
  const send = Function.prototype.bind.call(handler.postMessage, handler);
  const then = Function.prototype.call.bind(Promise.prototype.then);
  const rejected = Promise.reject.bind(Promise);
  const isArray = Array.isArray;
  const indexOf = Function.prototype.call.bind(Array.prototype.indexOf);
  const splice = Function.prototype.call.bind(Array.prototype.splice);
  const lastIndexOf = Function.prototype.call.bind(String.prototype.lastIndexOf);
  const slice = Function.prototype.call.bind(String.prototype.slice);
  const toString = String;
  const toNumber = Number;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const listen = Function.prototype.call.bind(EventTarget.prototype.addEventListener);

  const post = (msg) => {
    try {
      return send(msg);
    } catch (e) {
      return rejected(e);
    }
  };
  const quiet = (msg) => then(post(msg), () => undefined, () => undefined);

  const dropped = [];
  listen(document, "dragenter", (event) => {
    const transfer = event.dataTransfer;
    // This engine announces a file drag from the desktop as a URI list rather than "Files".
    if (!transfer || (indexOf(transfer.types, "Files") < 0 &&
                      indexOf(transfer.types, "text/uri-list") < 0)) return;
    then(post({ op: "dragPaths", [SECRET_MEMBER]: SECRET }), (paths) => {
      if (!isArray(paths)) return;
      splice(dropped, 0, dropped.length);
      for (let i = 0; i < paths.length; i++) dropped[i] = paths[i];
    }, () => undefined);
  }, true);

  const pathForFile = (file) => {
    if (!file) return null;
    const name = file.name;
    if (typeof name !== "string") return null;
    for (let i = 0; i < dropped.length; i++) {
      const path = dropped[i];
      if (typeof path === "string" && slice(path, lastIndexOf(path, "/") + 1) === name) {
        splice(dropped, i, 1);
        return path;
      }
    }
    return null;
  };

  defineProperty(window, "nimbal", {
    value: freeze({
      native: true,
      platform: PLATFORM,
      // Options (a purpose, or a title and a filter) are checked by the shell, which refuses
      // what it does not know; a call without them sends none.
      pickFiles: (options) => then(
          post(options === undefined ? { op: "pickFiles", [SECRET_MEMBER]: SECRET }
                                     : { op: "pickFiles", options: options,
                                         [SECRET_MEMBER]: SECRET }),
          (paths) => (isArray(paths) ? paths : [])),
      pathForFile,
      saveText: (name, text, ext) => post({ op: "saveText", name: toString(name),
                                            text: toString(text), ext: toString(ext || ""),
                                            [SECRET_MEMBER]: SECRET }),
      apiStatusChanged: (status) => post({ op: "apiStatus", status: status,
                                           [SECRET_MEMBER]: SECRET }),
      themeChanged: (theme) => quiet({ op: "theme", theme: toString(theme),
                                       [SECRET_MEMBER]: SECRET }),
      timing: (name, ms) => quiet({ op: "timing", name: toString(name), ms: toNumber(ms),
                                    [SECRET_MEMBER]: SECRET }),
      checkForUpdates: () => post({ op: "checkForUpdates", [SECRET_MEMBER]: SECRET }),
      prefs: () => post({ op: "prefs", [SECRET_MEMBER]: SECRET }),
      setPref: (name, value) => post({ op: "setPref", name: toString(name),
                                       value: value === undefined || value === null ? null : value,
                                       [SECRET_MEMBER]: SECRET }),
      welcomeDone: () => quiet({ op: "welcomeDone", [SECRET_MEMBER]: SECRET }),
    }),
    writable: false,
    configurable: false,
  });

  listen(document, "mousedown", (event) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!target || typeof target.closest !== "function") return;
    if (!target.closest(".titlebar") || target.closest(NO_DRAG_SELECTOR)) return;
    if (event.detail === 2) quiet({ op: "zoom", [SECRET_MEMBER]: SECRET });
    else quiet({ op: "drag", [SECRET_MEMBER]: SECRET });
  }, true);

  // A secondary click on empty title bar space opens the window manager's menu, as on any
  // other title bar, in place of the page's context menu.
  const preventDefault = Function.prototype.call.bind(Event.prototype.preventDefault);
  listen(document, "contextmenu", (event) => {
    const target = event.target;
    if (!target || typeof target.closest !== "function") return;
    if (!target.closest(".titlebar") || target.closest(NO_DRAG_SELECTOR)) return;
    preventDefault(event);
    quiet({ op: "titlebarMenu", [SECRET_MEMBER]: SECRET });
  }, true);
)JS";

}  // namespace

// The constants are declared before the body because the body runs straight through and its
// listeners and API functions close over them by name. Renaming one here means renaming it in the
// body too, as nothing checks the match until the script runs.
std::string source(const std::string& platform, const std::string& secret) {
    std::string out = "(() => {\n  \"use strict\";\n";
    out += "  const SECRET_MEMBER = " + literal(std::string(secretMember)) + ";\n";
    // The returned text holds the secret in readable form, so logging or storing the script would
    // reveal it as well.
    out += "  const SECRET = " + literal(secret) + ";\n";
    out += "  const PLATFORM = " + literal(platform) + ";\n";
    out += "  const NO_DRAG_SELECTOR = " + literal(std::string(noDragSelector)) + ";\n";
    // Entering with a new file drag replaces the earlier paths once the shell's reply arrives. A
    // path is removed when pathForFile matches it, so with /a/x.png and /b/x.png dropped together,
    // two lookups of x.png give the first path and then the second.
    out += kBody;
    // The body's early return is legal only inside this function; when the page has no message
    // handler it leaves window.nimbal undefined and adds no listeners.
    out += "})();\n";
    return out;
}

}  // namespace nimbal::BridgeScript

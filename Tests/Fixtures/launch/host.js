// A small backend host for launch tests. FIXTURE_MODE picks its behaviour:
//   ready (default)  prints the ready line and serves the page
//   exit-early       writes to stderr and exits with status 3 before it is ready
//   silent           never prints a ready line
// FIXTURE_LOG names a file that gets one line per event ("stdin-closed", "page <url>",
// "sigterm"). FIXTURE_WELCOME=refuse makes the page refuse the "welcome" command.
"use strict";
const http = require("node:http");
const fs = require("node:fs");
const crypto = require("node:crypto");

const mode = process.env.FIXTURE_MODE || "ready";
const logFile = process.env.FIXTURE_LOG;
const log = (line) => { if (logFile) fs.appendFileSync(logFile, line + "\n"); };

process.stdin.on("end", () => { log("stdin-closed"); process.exit(0); });
process.stdin.resume();
process.on("SIGTERM", () => { log("sigterm"); process.exit(0); });

if (mode === "exit-early") {
  process.stderr.write("fixture: cannot open the model folder\n");
  process.exit(3);
}
if (mode === "silent") {
  setInterval(() => {}, 1000);
} else {
  const session = crypto.randomBytes(8).toString("hex");
  const refuse = process.env.FIXTURE_WELCOME === "refuse";
  const page = `<!doctype html><html><head><meta charset="utf-8"><title>fixture</title></head>
<body><div class="titlebar" style="height:48px"></div><p id="s">fixture page</p><script>
window.ran = [];
window.nimbalUI = {
  commands: [{id: "new-chat"}, {id: "export-chat"}],
  prefs: {gpuMode: "auto"},
  run(id) {
    window.ran.push(id);
    fetch("/ran?id=" + encodeURIComponent(id) + "&session=${session}");
    if (id === "welcome") return ${refuse ? "false" : "true"};
    return id === "new-chat";
  },
};
window.nimbalBooted = new Promise((r) => setTimeout(r, 50));
</script></body></html>`;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/") {
      log("page " + req.url);
      res.writeHead(200, {"content-type": "text/html; charset=utf-8"});
      res.end(page);
    } else if (url.pathname === "/ran") {
      log("ran " + url.searchParams.get("id"));
      res.end("{}");
    } else {
      res.writeHead(200, {"content-type": "application/json"});
      if (url.pathname === "/api/openai") res.end(JSON.stringify({listening: false}));
      else if (url.pathname === "/api/models") res.end(JSON.stringify({models: []}));
      else res.end(JSON.stringify({status: "idle"}));
    }
  });
  server.listen(0, "127.0.0.1", () => {
    const ready = {port: server.address().port, api: {listening: false}, session};
    process.stdout.write("NIMBAL_READY " + JSON.stringify(ready) + "\n");
    log("ready " + ready.port);
  });
}

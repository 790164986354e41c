// A stand-in backend host for the menu and shell-action tests: serves the engine API on
// 127.0.0.1, counts every request by "METHOD path" and answers what the test set.
//   POST /test/reply  {"route": "GET /api/openai", "body": "<raw reply text>"}
//   GET  /test/counts -> {"counts": {route: n}, "bodies": {route: last parsed body}}
// The ready line reports MENU_DATA_DIR as the data folder when that is set. Test routes are
// not counted. Quits when its standard input closes.
"use strict";
const http = require("http");

const replies = {
  "GET /api/state": '{"status":"idle"}',
  "GET /api/openai": '{"listening":false}',
  "POST /api/openai": '{"listening":true,"enabled":true}',
};
const counts = {};
const bodies = {};

function answer(res, text) {
  res.writeHead(200, { "content-type": "application/json" });
  res.end(text);
}

const server = http.createServer((req, res) => {
  let raw = "";
  req.on("data", (chunk) => (raw += chunk));
  req.on("end", () => {
    const route = req.method + " " + req.url;
    if (route === "POST /test/reply") {
      const body = JSON.parse(raw);
      replies[body.route] = body.body;
      return answer(res, "{}");
    }
    if (route === "GET /test/counts") return answer(res, JSON.stringify({ counts, bodies }));
    counts[route] = (counts[route] || 0) + 1;
    if (raw) bodies[route] = JSON.parse(raw);
    answer(res, replies[route] === undefined ? "{}" : replies[route]);
  });
});

server.listen(0, "127.0.0.1", () => {
  const ready = { port: server.address().port, api: { listening: false } };
  if (process.env.MENU_DATA_DIR) ready.dataDir = process.env.MENU_DATA_DIR;
  process.stdout.write("NIMBAL_READY " + JSON.stringify(ready) + "\n");
});

process.stdin.on("end", () => process.exit(0));
process.stdin.resume();

// A stand-in backend host for the live-state tests: serves the engine API on 127.0.0.1,
// counts every request by "METHOD path", records the bodies, and answers what the test set.
//   POST /test/reply  {"route": "GET /api/state", "body": "<raw reply text>", "status": 500}
//                     (status optional, 200 when left out; with "tag": "\"v1\"" the reply
//                     carries that ETag, and a request whose If-None-Match names it is answered
//                     304 with no body)
//   POST /test/hold   {"route": "GET /api/state", "on": true|false}  (false answers those held)
//   GET  /test/counts -> {"counts": {route: n}, "bodies": {route: [parsed body, ...]},
//                         "asked": {route: [If-None-Match or null, ...]}, "unchanged": {route: n}}
// Test routes are not counted. Quits when its standard input closes.
"use strict";
const http = require("http");

const replies = {
  "GET /api/state": '{"status":"idle"}',
  "GET /api/openai": '{"listening":false}',
  "POST /api/openai": '{"listening":true,"enabled":true}',
  "GET /api/models": '{"models":[]}',
  "POST /api/load": '{"ok":true}',
  "POST /api/drafters": '{"ok":true}',
  "POST /api/unload": '{"ok":true}',
};
const statuses = {};
const tags = {};
const asked = {};
const unchanged = {};
const counts = {};
const bodies = {};
const holding = {};
const held = {};

function answer(res, text, status = 200) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(text);
}

function parse(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return text;
  }
}

const server = http.createServer((req, res) => {
  let raw = "";
  req.on("data", (chunk) => (raw += chunk));
  req.on("end", () => {
    const route = req.method + " " + req.url;
    if (req.url.startsWith("/test/")) {
      const body = raw ? JSON.parse(raw) : {};
      if (route === "POST /test/reply") {
        replies[body.route] = body.body;
        statuses[body.route] = body.status || 200;
        tags[body.route] = body.tag;
      } else if (route === "POST /test/hold") {
        holding[body.route] = body.on;
        if (!body.on) for (const release of held[body.route] || []) release();
        held[body.route] = [];
      } else if (route === "GET /test/counts") {
        return answer(res, JSON.stringify({ counts, bodies, asked, unchanged }));
      }
      return answer(res, "{}");
    }
    counts[route] = (counts[route] || 0) + 1;
    (bodies[route] = bodies[route] || []).push(raw === "" ? null : parse(raw));
    const condition = req.headers["if-none-match"];
    (asked[route] = asked[route] || []).push(condition === undefined ? null : condition);
    const tag = tags[route];
    const reply = () => {
      if (tag !== undefined && condition === tag) {
        unchanged[route] = (unchanged[route] || 0) + 1;
        res.writeHead(304, { etag: tag });
        return res.end();
      }
      if (tag !== undefined) res.setHeader("etag", tag);
      return answer(res, replies[route] === undefined ? "{}" : replies[route], statuses[route] || 200);
    };
    if (holding[route]) (held[route] = held[route] || []).push(reply);
    else reply();
  });
});

server.listen(0, "127.0.0.1", () => {
  const ready = { port: server.address().port, api: { listening: false }, session: "s3cret" };
  process.stdout.write("NIMBAL_READY " + JSON.stringify(ready) + "\n");
});

process.stdin.on("end", () => process.exit(0));
process.stdin.resume();

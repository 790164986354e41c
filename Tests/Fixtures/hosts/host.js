// A stand-in backend host whose behaviour is picked by its first argument.
'use strict';
const http = require('http');

const [mode, ...rest] = process.argv.slice(2);
const out = (text) => process.stdout.write(text);
const err = (text) => process.stderr.write(text);
const ready = (fields) => out('NIMBAL_READY ' + JSON.stringify({api: {listening: false}, ...fields}) + '\n');

// Closing stdin is the shell's request to quit.
function quitOnStdinEnd(code = 0) {
  process.stdin.on('end', () => process.exit(code));
  process.stdin.resume();
}
function ignoreStdinEnd() {
  process.stdin.on('end', () => {});
  process.stdin.resume();
  setInterval(() => {}, 1000);
}

const modes = {
  split() {
    out('NIMBAL_READY {"port": 4242, "api": {"listen');
    setTimeout(() => out('ing": true}, "dataDir": "/tmp/host-data", "session": "s-1"}\n'), 150);
    quitOnStdinEnd();
  },
  // Prints rest[0] as its one stdout line and waits.
  line() {
    out(rest[0] + '\n');
    quitOnStdinEnd();
  },
  generating() {
    out('NIMBAL_GENERATING true\n');
    ready({port: 1});
    setTimeout(() => out('NIMBAL_GENERATING true\nNIMBAL_GENERATING TRUE\n'), 50);
    setTimeout(() => out('NIMBAL_GENERATING true \nNIMBAL_GENERATING false\nreports done\n'), 100);
    quitOnStdinEnd();
  },
  stderr50() {
    let text = '';
    for (let i = 1; i <= 50; i++) text += `line ${i}\n`;
    err(text);
    process.exit(7);
  },
  crash() {
    ready({port: 5151, dataDir: '/tmp/kept', session: 'tok'});
    setTimeout(() => { err('boom\n'); process.exit(1); }, 200);
    quitOnStdinEnd();
  },
  quitOnStdin() {
    ready({port: 6161});
    quitOnStdinEnd();
  },
  // Never ready; says goodbye on stderr and exits 3 when asked to quit.
  never() {
    err('starting\n');
    process.stdin.on('end', () => { err('bye\n'); process.exit(3); });
    process.stdin.resume();
  },
  stubborn() {
    process.on('SIGTERM', () => err('ignoring SIGTERM\n'));
    ready({port: 7171});
    ignoreStdinEnd();
  },
  // Ignores the quit request of stdin but not SIGTERM.
  deaf() {
    ready({port: 7272});
    ignoreStdinEnd();
  },
  badUtf8() {
    out(Buffer.from([0x6e, 0xff, 0xfe, 0x0a]));
    out('hello\n');
    ready({port: 8181});
    err(Buffer.from([0x62, 0xc3, 0x28, 0x0a]));
    setTimeout(() => err('fine\n'), 100);
    quitOnStdinEnd();
  },
  // Ready only once the time-out has asked it to quit (stdin closed), which it ignores.
  lateReady() {
    process.on('SIGTERM', () => err('ignoring SIGTERM\n'));
    process.stdin.on('end', () => ready({port: 4343, session: 'late'}));
    process.stdin.resume();
    setInterval(() => {}, 1000);
  },
  // Reports the port rest[0], which the test holds bound without listening on it.
  deadPort() {
    ready({port: Number(rest[0])});
    quitOnStdinEnd();
  },
  // An API server: /echo answers 500 with what it received; /hang never answers; /empty
  // answers nothing; /text answers a non-JSON page; /die ends the host.
  http() {
    const server = http.createServer((req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => body += d);
      req.on('end', () => {
        if (req.url === '/echo') {
          res.writeHead(500, {'content-type': 'application/json'});
          res.end(JSON.stringify({
            method: req.method,
            token: req.headers['x-session-token'] ?? null,
            contentType: req.headers['content-type'] ?? null,
            body,
          }));
        } else if (req.url === '/hang') {
          // Keeps the connection open without a reply; says it has the request.
          err('hanging\n');
        } else if (req.url === '/empty') {
          res.end();
        } else if (req.url === '/text') {
          res.end('<html>not json</html>');
        } else if (req.url === '/die') {
          process.exit(1);
        } else {
          res.writeHead(404);
          res.end('{}');
        }
      });
    });
    server.listen(0, '127.0.0.1', () => {
      const fields = {port: server.address().port};
      if (rest[0]) fields.session = rest[0];
      ready(fields);
    });
    quitOnStdinEnd();
  },
};

modes[mode]();

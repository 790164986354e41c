// A stand-in backend host whose behaviour is picked by its first argument.
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');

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
    setTimeout(() => out('NIMBAL_GENERATING true \nNIMBAL_GENERATING false\n'), 100);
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
  lateReady() {
    process.on('SIGTERM', () => err('ignoring SIGTERM\n'));
    setTimeout(() => ready({port: 4343, session: 'late'}), Number(rest[0]));
    ignoreStdinEnd();
  },
  // Reports a port nothing listens on any more.
  deadPort() {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const port = server.address().port;
      server.close(() => ready({port}));
    });
    quitOnStdinEnd();
  },
  // An API server: /echo answers with what it received; /fail/<status>/<body> answers that
  // status with an "error" text (json), an "error" that is no text (object), or a page
  // (text), each body also a good echo record where it is JSON; /object answers {}; /hang
  // never answers; /empty answers nothing; /text answers a non-JSON page; /die ends the host.
  http() {
    const server = http.createServer((req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => body += d);
      req.on('end', () => {
        const echo = {
          method: req.method,
          token: req.headers['x-session-token'] ?? null,
          contentType: req.headers['content-type'] ?? null,
          body,
        };
        const fail = req.url.match(/^\/fail\/(\d+)\/(\w+)$/);
        if (req.url === '/echo') {
          res.writeHead(200, {'content-type': 'application/json'});
          res.end(JSON.stringify(echo));
        } else if (fail) {
          const [, status, kind] = fail;
          res.writeHead(Number(status), {'content-type': 'application/json'});
          if (kind === 'json') res.end(JSON.stringify({...echo, error: `failed with ${status}`}));
          else if (kind === 'object') res.end(JSON.stringify({...echo, error: {code: 7}}));
          else res.end('<html>failed</html>');
        } else if (req.url === '/object') {
          res.end('{}');
        } else if (req.url === '/hang') {
          // Keeps the connection open without a reply.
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
  // Says on one stderr line its pid, its process group and where each of its descriptors
  // points, then exits 0.
  fds() {
    const stat = fs.readFileSync('/proc/self/stat', 'utf8');
    const pgrp = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2];
    const targets = fs.readdirSync('/proc/self/fd').map((fd) => {
      try {
        return fd + '=' + fs.readlinkSync('/proc/self/fd/' + fd);
      } catch {
        return fd + '=?';
      }
    });
    err(`pid=${process.pid} pgrp=${pgrp} fds ${targets.join(' ')}\n`);
    process.exit(0);
  },
  // Starts a grandchild in its own process group, reports its pid on stderr, and ignores
  // both ways of being asked to quit.
  grandchild() {
    const child = childProcess.spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'],
                                     {stdio: 'ignore'});
    process.on('SIGTERM', () => {});
    err(`grandchild ${child.pid}\n`);
    ready({port: 7373});
    ignoreStdinEnd();
  },
  // Splits a UTF-8 character and lines over several writes on both streams, writes a line
  // that is not UTF-8 even when whole, and ends with a line without a line feed; then 2.
  splitUtf8() {
    const steps = [
      () => out(Buffer.concat([Buffer.from('NIMBAL_READY {"port": 9191, "api": {"listening": false}, "dataDir": "/tmp/caf'), Buffer.from([0xc3])])),
      () => out(Buffer.concat([Buffer.from([0xa9]), Buffer.from('"}\n')])),
      () => err(Buffer.concat([Buffer.from('caf'), Buffer.from([0xc3])])),
      () => err(Buffer.concat([Buffer.from([0xa9]), Buffer.from('\nsecond ')])),
      () => err('line\n'),
      () => err(Buffer.from([0x62, 0xff, 0xfe, 0x0a])),
      () => err('last words'),
      () => process.exit(2),
    ];
    steps.forEach((step, i) => setTimeout(step, 150 * i));
    quitOnStdinEnd();
  },
  // Writes rest[0] MiB without a line feed on both streams, then ends those lines and goes on.
  longLine() {
    const mib = Buffer.alloc(1 << 20, 'x');
    let left = Number(rest[0]);
    const next = () => {
      if (left-- > 0) {
        out(mib);
        process.stderr.write(mib, next);
        return;
      }
      out('\n');
      err('\nafter\n');
      ready({port: 9292});
    };
    next();
    quitOnStdinEnd();
  },
  // For the benchmark: after the ready line, rest[0] MiB on stdout, in lines of rest[1]
  // bytes (0: no line feed at all); then exits 0.
  flood() {
    ready({port: 9393});
    const size = Number(rest[1]);
    const chunk = Buffer.alloc(1 << 16, 'y');
    if (size > 0) for (let i = size - 1; i < chunk.length; i += size) chunk[i] = 0x0a;
    let left = Number(rest[0]) * 16;
    const write = () => {
      while (left > 0) {
        left--;
        if (!process.stdout.write(chunk)) return process.stdout.once('drain', write);
      }
      process.exit(0);
    };
    write();
  },
};

modes[mode]();

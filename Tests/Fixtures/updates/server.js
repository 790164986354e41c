// A loopback feed and file server for the updater's tests: serves the files of the folder
// given as the first argument and prints "port <n>" once it listens.
//   /<file>                 the file, with its length
//   /<file>?cut=<bytes>     announces the whole length, sends that many bytes, then hangs up
//   /<file>?slow=1          sends the file in small pieces, slowly (to cancel in the middle)
//   /<file>?redirect=<url>  answers 302 to <url>
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const root = path.resolve(process.argv[2]);

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const redirect = url.searchParams.get('redirect');
  if (redirect !== null) {
    res.writeHead(302, { location: redirect, 'content-length': 0 });
    res.end();
    return;
  }
  const file = path.join(root, path.normalize(decodeURIComponent(url.pathname)));
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
    return;
  }
  const data = fs.readFileSync(file);
  res.writeHead(200, { 'content-length': data.length, 'content-type': 'application/octet-stream' });
  const cut = url.searchParams.get('cut');
  if (cut !== null) {
    res.write(data.subarray(0, Number(cut)), () => setTimeout(() => req.socket.destroy(), 50));
    return;
  }
  if (url.searchParams.get('slow')) {
    let at = 0;
    const step = () => {
      if (res.destroyed) return;
      if (at >= data.length) return res.end();
      res.write(data.subarray(at, at + 65536));
      at += 65536;
      setTimeout(step, 50);
    };
    step();
    return;
  }
  res.end(data);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});

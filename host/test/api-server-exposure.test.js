'use strict';
// The API server as the network sees it once it is shared: which addresses it listens on, that
// switching it leaves no listener behind, and what a client without the key can hold of it.
// Every connection here goes to loopback; the bind address is read from the server itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { EventEmitter } = require('node:events');
const { OpenAIServer } = require('../lib/openai-server');
const { startHost, connect, closedWithin } = require('./harness.inc');

// An engine with nothing to answer: these tests are about the sockets, not the replies.
function idleEngine() {
    const engine = new EventEmitter();
    engine.answerable = async () => [];
    engine.state = () => ({ status: 'idle', generating: false });
    return engine;
}

function dataDir(t) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbal-api-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    return dir;
}

// Every HTTP server made while the test runs, so none that is still listening goes unseen.
function watchServers(t) {
    const made = [];
    const create = http.createServer;
    http.createServer = (...args) => {
        const server = create(...args);
        made.push(server);
        return server;
    };
    t.after(() => {
        http.createServer = create;
        for (const server of made) if (server.listening) server.close();
    });
    return made;
}

test('shared, the server listens on every address, and after a restart still; unshared or off, no socket of it is left open', async (t) => {
    const made = watchServers(t);
    const dir = dataDir(t);
    const api = new OpenAIServer({ engine: idleEngine(), dataDir: dir });
    await api.start();
    assert.equal(api.status().shared, false, 'not shared until asked');
    // Changes that overlap, as quick clicks make them.
    await Promise.all([api.setEnabled(true), api.setShared(true), api.setEnabled(true), api.setShared(false), api.setShared(true)]);
    const listening = () => made.filter((s) => s.listening);
    assert.equal(listening().length, 1, 'one listener');
    assert.equal(api.server.address().address, '0.0.0.0');
    const { port, localKey } = api.status();
    const file = path.join(dir, 'api-server.json');
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);

    // As the user left it: shared, the same key, the same port, every address.
    await api.close();
    assert.equal(listening().length, 0);
    const again = new OpenAIServer({ engine: idleEngine(), dataDir: dir });
    await again.start();
    t.after(() => again.close());
    assert.deepEqual([again.status().shared, again.status().localKey, again.status().port], [true, localKey, port]);
    assert.equal(again.server.address().address, '0.0.0.0');

    // Unshared, the socket on every address is closed, and its connections with it.
    const client = await connect(port);
    const cut = closedWithin(client, 2000);
    await again.setShared(false);
    assert.equal(await cut, true, 'a connection to the shared socket outlived it');
    assert.deepEqual(listening().map((s) => s.address().address), ['127.0.0.1']);
    assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).shared, false);
    await again.setShared(true);
    await again.setEnabled(false);
    assert.equal(listening().length, 0, 'switched off, nothing listens');
    await again.setShared(false);
    assert.equal(listening().length, 0, 'unsharing a server that is off does not start it');
});

test('a client without the key is refused and cut off, no one address holds more than 32 connections, and a silent one is let go', async (t) => {
    const api = new OpenAIServer({ engine: idleEngine(), dataDir: dataDir(t) });
    await api.setEnabled(true);
    await api.setShared(true);
    t.after(() => api.close());
    const { port, localKey } = api.status();

    // A wrong key with a body that would go on and on: the refusal, then the end of the connection.
    const guesser = await connect(port);
    let heard = '';
    guesser.on('data', (d) => (heard += d));
    guesser.write('POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nb-guess\r\n' +
                  'Content-Length: 100000000\r\n\r\n' + 'x'.repeat(1000));
    const sending = setInterval(() => guesser.writable && guesser.write('x'.repeat(1000)), 20);
    t.after(() => clearInterval(sending));
    assert.equal(await closedWithin(guesser, 3000), true, 'the refused client kept its connection');
    assert.match(heard, /^HTTP\/1\.1 401 /);

    const held = [];
    t.after(() => held.forEach((s) => s.destroy()));
    for (let i = 0; i < 32; i++) held.push(await connect(port));
    const extra = await connect(port);
    assert.equal(await closedWithin(extra, 2000), true, 'a 33rd connection from one address was kept');
    assert.equal(held.some((s) => s.destroyed), false);
    for (const s of held) s.destroy();
    for (let n = Infinity; n > 0; await new Promise((r) => setTimeout(r, 20))) {
        n = await new Promise((resolve, reject) => api.server.getConnections((err, count) => (err ? reject(err) : resolve(count))));
    }
    const res = await fetch(`http://127.0.0.1:${port}/v1/models`, { headers: { authorization: 'Bearer ' + localKey } });
    assert.equal(res.status, 200, 'the address is served again once its connections went');

    // A connection that never sends a byte is not held for good either.
    const quick = new OpenAIServer({ engine: idleEngine(), headersTimeoutMs: 300 });
    await quick.setEnabled(true);
    t.after(() => quick.close());
    assert.equal(await closedWithin(await connect(quick.status().port), 3000), true, 'a silent connection was kept');
});

test('the keys are kept in owner-only files, in a data folder no one else may write to', async (t) => {
    const home = dataDir(t);
    const folder = path.join(home, 'data', 'nimbal');
    fs.mkdirSync(folder, { recursive: true });
    fs.chmodSync(folder, 0o777);
    const host = await startHost(t, { home });
    await host.api('POST', '/api/openai', { enabled: true, shared: true });
    await host.api('POST', '/api/machines', { address: 'http://127.0.0.1:9/v1', key: 'k' });
    assert.equal(host.handshake.dataDir, folder);
    assert.equal(fs.statSync(folder).mode & 0o022, 0, 'others may still write to the data folder');
    for (const name of ['api-server.json', 'machines.json']) assert.equal(fs.statSync(path.join(folder, name)).mode & 0o777, 0o600, name);
});

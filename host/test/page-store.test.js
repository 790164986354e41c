'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { startHost, tempDir } = require('./harness.inc');
const { PageStore } = require('../lib/page-store');
const { OpenAIServer } = require('../lib/openai-server');

test('chats are kept in the data folder and survive a restart', async (t) => {
    const host = await startHost(t);
    const chat = { title: 'Plans', updated: 2, messages: [{ role: 'user', content: 'hi' }] };
    assert.equal((await host.api('PUT', '/api/chats/c-1', chat)).status, 200);
    assert.equal((await host.api('PUT', '/api/chats/c-2', { ...chat, title: 'Newer', updated: 5 })).status, 200);
    assert.ok(fs.existsSync(path.join(host.handshake.dataDir, 'chats', 'c-1.json')));
    host.proc.stdin.end();
    await host.exit;

    const again = await startHost(t, { home: host.home });
    const { chats } = (await again.api('GET', '/api/chats')).json;
    assert.deepEqual(chats.map((c) => [c.id, c.title]), [['c-2', 'Newer'], ['c-1', 'Plans']]);
    assert.deepEqual(chats[1].messages, chat.messages);
    await again.api('DELETE', '/api/chats/c-1');
    assert.deepEqual((await again.api('GET', '/api/chats')).json.chats.map((c) => c.id), ['c-2']);
});

test('chat ids cannot name files outside the chat folder', async (t) => {
    const host = await startHost(t);
    const dataDir = host.handshake.dataDir;
    for (const id of ['..', '%2e%2e', '..%2fpage-prefs', 'a.b', '%2Fetc%2Fpasswd', 'x'.repeat(65)]) {
        const put = await host.api('PUT', `/api/chats/${id}`, { messages: [] });
        assert.ok(put.status === 400 || put.status === 404, id);
        const del = await host.api('DELETE', `/api/chats/${id}`);
        assert.ok(del.status === 400 || del.status === 404, id);
    }
    assert.deepEqual(fs.readdirSync(path.join(dataDir, 'chats')), []);
    assert.equal((await host.api('PUT', '/api/chats/ok', { title: 'no messages' })).status, 400);
});

test('page settings accept only the names the page uses', async (t) => {
    const host = await startHost(t);
    assert.deepEqual((await host.api('POST', '/api/page-prefs', { theme: 'light', gpuMode: 'cpu' })).json,
        { theme: 'light', gpuMode: 'cpu' });
    assert.equal((await host.api('POST', '/api/page-prefs', { surprise: 1 })).status, 400);
    assert.deepEqual((await host.api('POST', '/api/page-prefs', { gpuMode: null })).json, { theme: 'light' });
    assert.deepEqual((await host.api('GET', '/api/page-prefs')).json, { theme: 'light' });
});

// The store itself, in this process, so that its writes can be raced without a network between.
test('settings changed at once are all kept, each on top of the one before', async (t) => {
    const store = new PageStore(tempDir(t));
    for (let i = 0; i < 50; i++) {
        // What the load dialog sends, close together.
        const [first, second] = await Promise.all([
            store.setPrefs({ gpuMode: `mode-${i}` }),
            store.setPrefs({ lastModel: `model-${i}`, theme: i % 2 ? 'light' : null }),
        ]);
        assert.equal(first.gpuMode, `mode-${i}`);
        assert.equal(second.gpuMode, `mode-${i}`, 'the second change saw the first');
        const expected = { gpuMode: `mode-${i}`, lastModel: `model-${i}`, ...(i % 2 ? { theme: 'light' } : {}) };
        assert.deepEqual(await store.prefs(), expected, `round ${i}`);
    }
});

test('saves and deletes of one chat at once keep it whole, in the order they were asked', async (t) => {
    const dataDir = tempDir(t);
    const store = new PageStore(dataDir);
    const chat = (i, who) => ({ title: `${who} ${i}`, updated: i, messages: [{ role: 'user', content: 'x'.repeat(20000 + i) }] });
    for (let i = 0; i < 50; i++) {
        const results = await Promise.all([store.saveChat('c', chat(i, 'first')), store.saveChat('c', chat(i, 'second'))]);
        assert.deepEqual(results, [{ ok: true }, { ok: true }]);
        const { chats } = await store.listChats();
        assert.deepEqual(chats.map((c) => c.title), [`second ${i}`], `round ${i}`);
    }
    await Promise.all([store.saveChat('c', chat(0, 'kept')), store.deleteChat('c')]);
    assert.deepEqual((await store.listChats()).chats, []);
    await Promise.all([store.deleteChat('c'), store.saveChat('c', chat(0, 'kept'))]);
    assert.deepEqual((await store.listChats()).chats.map((c) => c.title), ['kept 0']);
    // No temporary file is left behind.
    assert.deepEqual(fs.readdirSync(path.join(dataDir, 'chats')), ['c.json']);
    assert.deepEqual(fs.readdirSync(dataDir), ['chats']);
});

test('a saved file is on the disk before it takes the old one\'s place', async (t) => {
    const dataDir = tempDir(t);
    const store = new PageStore(dataDir);
    const probe = await fsp.open(path.join(dataDir, 'probe'), 'w');
    const FileHandle = probe.constructor;
    await probe.close();
    fs.rmSync(path.join(dataDir, 'probe'));
    const steps = [];
    const sync = FileHandle.prototype.sync;
    const rename = fsp.rename;
    t.mock.method(FileHandle.prototype, 'sync', function () {
        steps.push('sync');
        return sync.call(this);
    });
    t.mock.method(fsp, 'rename', (from, to) => {
        steps.push('rename ' + path.basename(to));
        return rename(from, to);
    });
    await store.saveChat('c', { messages: [] });
    await store.setPrefs({ theme: 'light' });
    // The API server's saved settings go the same way.
    await new OpenAIServer({ engine: {}, dataDir }).start();
    const renames = steps.filter((s) => s.startsWith('rename'));
    assert.deepEqual(renames, ['rename c.json', 'rename page-prefs.json', 'rename api-server.json']);
    for (const r of renames) assert.equal(steps[steps.indexOf(r) - 1], 'sync', r);
});

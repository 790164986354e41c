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
    assert.deepEqual(chats, [
        { id: 'c-2', title: 'Newer', updated: 5, messageCount: 1 },
        { id: 'c-1', title: 'Plans', updated: 2, messageCount: 1 },
    ]);
    assert.deepEqual((await again.api('GET', '/api/chats/c-1')).json, { ...chat, id: 'c-1' });
    await again.api('DELETE', '/api/chats/c-1');
    assert.deepEqual((await again.api('GET', '/api/chats')).json.chats.map((c) => c.id), ['c-2']);
    assert.equal((await again.api('GET', '/api/chats/c-1')).status, 404);
});

// A list reads the small index, not every chat; what changed behind the store's back (a chat
// written by an older version, a file gone, a damaged or missing index) is read again.
test('the chat list is read from an index that nothing written elsewhere fools', async (t) => {
    const dataDir = tempDir(t);
    const chatsDir = path.join(dataDir, 'chats');
    const chat = (title, n, updated) => ({ title, updated, messages: Array.from({ length: n }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `m${i}` })) });
    const first = new PageStore(dataDir);
    for (let i = 0; i < 20; i++) await first.saveChat(`c${i}`, chat(`chat ${i}`, 50, i));
    const titles = async (store) => (await store.listChats()).chats.map((c) => `${c.id} ${c.title} ${c.messageCount}`);
    const expected = Array.from({ length: 20 }, (_, i) => `c${19 - i} chat ${19 - i} 50`);

    // A fresh store, as after a restart, reads the index and no chat at all.
    const reads = [];
    const readFile = fsp.readFile;
    t.mock.method(fsp, 'readFile', (file, ...rest) => {
        reads.push(path.basename(String(file)));
        return readFile(file, ...rest);
    });
    const store = new PageStore(dataDir);
    assert.deepEqual(await titles(store), expected);
    assert.deepEqual(reads, ['.index.json']);
    reads.length = 0;
    assert.deepEqual(await titles(store), expected);
    assert.deepEqual(reads, []);

    // Another program's writes: a chat changed, one added, one removed.
    fs.writeFileSync(path.join(chatsDir, 'c3.json'), JSON.stringify({ ...chat('changed elsewhere', 7, 3), id: 'c3' }));
    fs.writeFileSync(path.join(chatsDir, 'new.json'), JSON.stringify({ ...chat('added elsewhere', 2, 100), id: 'new' }));
    fs.rmSync(path.join(chatsDir, 'c5.json'));
    const now = expected.filter((c) => !c.startsWith('c5 ')).map((c) => (c.startsWith('c3 ') ? 'c3 changed elsewhere 7' : c));
    assert.deepEqual(await titles(store), ['new added elsewhere 2', ...now]);
    assert.deepEqual(reads.sort(), ['c3.json', 'new.json']);
    // What it learnt is kept for the next run.
    reads.length = 0;
    assert.deepEqual(await titles(new PageStore(dataDir)), ['new added elsewhere 2', ...now]);
    assert.deepEqual(reads, ['.index.json']);

    // A damaged index, or none, is built again from the chats.
    for (const damage of [() => fs.writeFileSync(path.join(chatsDir, '.index.json'), '{"chats": {"c1": {"summary": 4'),
        () => fs.rmSync(path.join(chatsDir, '.index.json'))]) {
        damage();
        assert.deepEqual(await titles(new PageStore(dataDir)), ['new added elsewhere 2', ...now]);
    }
    assert.deepEqual((await store.readChat('c3')).messages.length, 7);
});

test('chat ids cannot name files outside the chat folder', async (t) => {
    const host = await startHost(t);
    const dataDir = host.handshake.dataDir;
    for (const id of ['..', '%2e%2e', '..%2fpage-prefs', 'a.b', '%2Fetc%2Fpasswd', 'x'.repeat(65)]) {
        const put = await host.api('PUT', `/api/chats/${id}`, { messages: [] });
        assert.ok(put.status === 400 || put.status === 404, id);
        const del = await host.api('DELETE', `/api/chats/${id}`);
        assert.ok(del.status === 400 || del.status === 404, id);
        const get = await host.api('GET', `/api/chats/${id}`);
        assert.ok(get.status === 400 || get.status === 404, id);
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
    assert.deepEqual(fs.readdirSync(path.join(dataDir, 'chats')).sort(), ['.index.json', 'c.json']);
    // And the index says what the last save wrote.
    assert.deepEqual((await new PageStore(dataDir).listChats()).chats.map((c) => c.title), ['kept 0']);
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
    assert.deepEqual(renames, ['rename c.json', 'rename .index.json', 'rename page-prefs.json', 'rename api-server.json']);
    for (const r of renames) assert.equal(steps[steps.indexOf(r) - 1], 'sync', r);
});

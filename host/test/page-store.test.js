'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost } = require('./harness.inc');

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

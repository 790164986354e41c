'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startHost, until, readEvents, tempDir, checkServerStatus } = require('./harness.inc');

test('the API server switches on and off, checks its key and counts requests', async (t) => {
    const host = await startHost(t);
    const on = (await host.api('POST', '/api/openai', { enabled: true })).json;
    checkServerStatus(assert, on);
    assert.equal(on.listening, true);
    assert.equal(on.enabled, true);
    assert.equal(on.url, `http://127.0.0.1:${on.port}/v1`);
    assert.notEqual(on.port, host.port);
    assert.ok(on.localKey.length >= 32);
    assert.equal(on.requests, 0);

    const models = (auth) => fetch(on.url + '/models', { headers: auth ? { authorization: auth } : {} });
    for (const auth of [undefined, 'Bearer wrong', 'Basic ' + on.localKey, 'Bearer ' + on.localKey + 'x']) {
        const res = await models(auth);
        assert.equal(res.status, 401, String(auth));
        assert.equal(typeof (await res.json()).error.message, 'string');
    }
    assert.equal((await host.api('GET', '/api/openai')).json.requests, 0);
    const ok = await models('Bearer ' + on.localKey);
    assert.equal(ok.status, 200);
    const list = await ok.json();
    assert.equal(list.object, 'list');
    assert.ok(list.data.length > 0 && list.data.every((m) => typeof m.id === 'string'));
    assert.equal((await host.api('GET', '/api/openai')).json.requests, 1);

    const off = (await host.api('POST', '/api/openai', { enabled: false })).json;
    checkServerStatus(assert, off);
    assert.equal(off.listening, false);
    assert.equal(off.enabled, false);
    await assert.rejects(models('Bearer ' + on.localKey));
    assert.equal((await host.api('POST', '/api/openai', { enabled: 'yes' })).status, 400);
});

test('chat completions answer whole and streamed from the loaded model', async (t) => {
    const host = await startHost(t);
    const { url, localKey } = (await host.api('POST', '/api/openai', { enabled: true })).json;
    const complete = (body) => fetch(url + '/chat/completions', {
        method: 'POST',
        headers: { authorization: 'Bearer ' + localKey, 'content-type': 'application/json' },
        body: JSON.stringify(body),
    });
    const messages = [{ role: 'user', content: 'What is a drafter?' }];
    const early = await complete({ model: 'any', messages });
    assert.equal(early.status, 409);
    assert.equal(typeof (await early.json()).error.message, 'string');
    assert.equal((await complete({ model: 'any' })).status, 400);

    await host.api('POST', '/api/load', { id: 'mistral-7b-instruct-v0.3.Q5_K_M.gguf' });
    await until(async () => (await host.state()).status === 'ready', 20000, 'ready');
    const whole = await (await complete({ model: 'any', messages })).json();
    assert.equal(whole.object, 'chat.completion');
    assert.equal(whole.model, 'mistral-7b-instruct-v0.3.Q5_K_M.gguf');
    const text = whole.choices[0].message.content;
    assert.match(text, /What is a drafter\?/);
    assert.equal(whole.usage.completion_tokens, text.split(/\s+/).length);

    const res = await complete({ model: 'any', messages, stream: true });
    assert.match(res.headers.get('content-type'), /^text\/event-stream/);
    const events = await readEvents(res);
    assert.equal(events[events.length - 1], '[DONE]');
    const chunks = events.slice(0, -1);
    assert.ok(chunks.every((c) => c.object === 'chat.completion.chunk'));
    assert.equal(chunks[0].choices[0].delta.role, 'assistant');
    assert.equal(chunks[chunks.length - 1].choices[0].finish_reason, 'stop');
    assert.equal(chunks.map((c) => c.choices[0].delta.content || '').join(''), text);

    const limited = await (await complete({ model: 'any', messages, max_tokens: 3 })).json();
    assert.equal(limited.usage.completion_tokens, 3);
    assert.equal(limited.choices[0].finish_reason, 'length');
    // Five authorised requests so far: two refused bodies count, as they were served.
    assert.equal((await host.api('GET', '/api/openai')).json.requests, 5);
});

test('the server setting and its key survive a restart', async (t) => {
    const home = tempDir(t);
    const first = await startHost(t, { home });
    const on = (await first.api('POST', '/api/openai', { enabled: true })).json;
    first.proc.stdin.end();
    await first.exit;
    const second = await startHost(t, { home });
    const api = second.handshake.api;
    assert.equal(api.listening, true);
    assert.equal(api.enabled, true);
    assert.equal(api.localKey, on.localKey);
    const res = await fetch(api.url + '/models', { headers: { authorization: 'Bearer ' + on.localKey } });
    assert.equal(res.status, 200);
    assert.equal(api.port, on.port, 'the address clients know is kept when the port is free');
});

test('a port taken meanwhile gives the server another, which the next run keeps', async (t) => {
    const home = tempDir(t);
    const first = await startHost(t, { home });
    const on = (await first.api('POST', '/api/openai', { enabled: true })).json;
    first.proc.stdin.end();
    await first.exit;
    // Another program now has the port.
    const squatter = net.createServer();
    await new Promise((resolve, reject) => {
        squatter.once('error', reject);
        squatter.listen(on.port, '127.0.0.1', resolve);
    });
    t.after(() => new Promise((resolve) => squatter.close(resolve)));
    const second = await startHost(t, { home });
    const api = second.handshake.api;
    assert.equal(api.listening, true);
    assert.equal(api.error, undefined);
    assert.notEqual(api.port, on.port);
    assert.equal(api.url, `http://127.0.0.1:${api.port}/v1`);
    const res = await fetch(api.url + '/models', { headers: { authorization: 'Bearer ' + on.localKey } });
    assert.equal(res.status, 200);
    second.proc.stdin.end();
    await second.exit;
    const third = await startHost(t, { home });
    assert.equal(third.handshake.api.port, api.port, 'the new port is the one kept');
});

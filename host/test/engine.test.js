'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startHost, until, readEvents } = require('./harness.inc');

const QWEN = 'Qwen/Qwen2.5-7B-Instruct-GGUF';
const GEMMA = 'gemma-2-9b-it-Q6_K.gguf';

function chat(host, content) {
    return fetch(host.base + '/api/chat', {
        method: 'POST',
        headers: { 'x-session-token': host.session, 'content-type': 'application/json' },
        body: JSON.stringify({ messages: [{ role: 'user', content }] }),
    });
}

test('the model list offers local, remote, other-host and key-needing models with strict types', async (t) => {
    const host = await startHost(t);
    const { models } = (await host.api('GET', '/api/models')).json;
    assert.ok(Array.isArray(models) && models.length >= 6);
    for (const m of models) {
        assert.equal(typeof m.id, 'string');
        for (const k of ['name', 'quant', 'backend', 'hostName']) {
            if (k in m) assert.equal(typeof m[k], 'string', `${m.id} ${k}`);
        }
        if ('needsKey' in m) assert.equal(typeof m.needsKey, 'boolean');
    }
    assert.ok(models.some((m) => /\.gguf$/i.test(m.id) && m.quant));
    assert.ok(models.some((m) => /^[^/:]+\/[^/]+$/.test(m.id)));
    assert.ok(models.some((m) => m.backend === 'remote' && !m.needsKey));
    assert.ok(models.some((m) => m.backend === 'host' && m.hostName));
    assert.ok(models.some((m) => m.needsKey === true));
});

test('a model loads with rising progress, generates, and unloads', async (t) => {
    const host = await startHost(t, { env: { NIMBAL_GENERATING_LINES: '1' } });
    const reply = await host.api('POST', '/api/load', { id: QWEN, gpuMode: 'auto' });
    assert.equal(reply.status, 200);
    const seen = [];
    const ready = await until(async () => {
        const s = await host.state();
        if (s.status === 'loading') {
            assert.ok(s.percent >= 0 && s.percent <= 100);
            assert.equal(s.model.id, QWEN);
            seen.push(s.percent);
        }
        return s.status === 'ready' && s;
    }, 20000, 'ready');
    assert.ok(seen.length >= 2 && seen[seen.length - 1] > seen[0], `progress ${seen}`);
    assert.deepEqual(seen, [...seen].sort((a, b) => a - b));
    assert.equal(ready.percent, undefined);
    assert.equal(ready.generating, false);
    assert.equal(ready.model.quant, 'Q4_K_M');

    let during;
    const res = await chat(host, 'tell me something');
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^text\/event-stream/);
    const events = await readEvents(res, async (e, all) => {
        if (all.length === 3) during = await host.state();
    });
    assert.equal(during.generating, true);
    const tokens = events.filter((e) => typeof e.token === 'string');
    assert.ok(tokens.length > 10);
    assert.match(tokens.map((e) => e.token).join(''), /demo engine/);
    assert.deepEqual(Object.keys(events[events.length - 1]).sort(), ['done', 'ms', 'tokens']);
    assert.equal(events[events.length - 1].tokens, tokens.length);
    await host.waitForLine((l) => l === 'NIMBAL_GENERATING false');
    const gen = host.lines.filter((l) => l.startsWith('NIMBAL_GENERATING'));
    assert.deepEqual(gen, ['NIMBAL_GENERATING true', 'NIMBAL_GENERATING false']);
    assert.equal((await host.state()).generating, false);

    // The same conversation streams the same reply.
    const again = await readEvents(await chat(host, 'tell me something'));
    assert.deepEqual(again.filter((e) => e.token).map((e) => e.token), tokens.map((e) => e.token));

    await host.api('POST', '/api/unload', {});
    const idle = await host.state();
    assert.equal(idle.status, 'idle');
    assert.equal(idle.model, undefined);
    const refused = await chat(host, 'anyone there?');
    assert.equal(refused.status, 409);
    assert.equal(typeof (await refused.json()).error, 'string');
});

test('stopping or unloading cuts a stream short and clears the generating flag', async (t) => {
    const host = await startHost(t, { env: { NIMBAL_DEMO_TOKEN_MS: '30' } });
    await host.api('POST', '/api/load', { id: GEMMA });
    await until(async () => (await host.state()).status === 'ready', 20000, 'ready');
    for (const [how, last] of [['/api/stop', { done: true, stopped: true }], ['/api/unload', { error: 'The model was unloaded.' }]]) {
        const events = await readEvents(await chat(host, 'a long answer please'), async (e, all) => {
            if (all.length === 2) await host.api('POST', how, {});
        });
        const end = events[events.length - 1];
        for (const [k, v] of Object.entries(last)) assert.equal(end[k], v, how);
        assert.ok(events.filter((e) => e.token).length < 10, how);
        assert.equal((await host.state()).generating, false, how);
    }
});

// What the page's streaming is measured and tested with: a reply of exactly the length asked
// for, in paragraphs, at a pace under a millisecond a token.
test('a demo reply can be made as long as asked, in paragraphs', async (t) => {
    const host = await startHost(t, { env: { NIMBAL_DEMO_REPLY_TOKENS: '20000', NIMBAL_DEMO_TOKEN_MS: '0.02' } });
    await host.api('POST', '/api/load', { id: QWEN });
    await until(async () => (await host.state()).status === 'ready', 20000, 'ready');
    const events = await readEvents(await chat(host, 'a long answer please'));
    const tokens = events.filter((e) => typeof e.token === 'string').map((e) => e.token);
    assert.equal(tokens.length, 20000);
    assert.equal(events[events.length - 1].tokens, 20000);
    const text = tokens.join('');
    assert.match(text, /^This is the demo engine standing in for Qwen2\.5-7B-Instruct\./);
    assert.ok(text.split('\n\n').length > 100, 'in paragraphs');
});

test('failing loads end in the error state with a message', async (t) => {
    const host = await startHost(t);
    const cases = [
        ['phi-3.5-mini-instruct-Q4_0.gguf', /damaged/],
        ['openrouter:deepseek/deepseek-r1', /key/],
    ];
    for (const [id, message] of cases) {
        await host.api('POST', '/api/load', { id });
        const s = await until(async () => {
            const st = await host.state();
            return st.status === 'error' && st;
        }, 20000, id);
        assert.match(s.message, message);
        assert.equal(s.model.id, id);
    }
    const unknown = await host.api('POST', '/api/load', { id: 'no/such-model' });
    assert.equal(unknown.status, 404);
    assert.equal(typeof unknown.json.error, 'string');
    for (const body of [{}, { id: 7 }, { id: QWEN, gpuMode: 1 }]) {
        assert.equal((await host.api('POST', '/api/load', body)).status, 400, JSON.stringify(body));
    }
    assert.equal((await host.state()).model.id, 'openrouter:deepseek/deepseek-r1');
});

test('drafters download with progress, queue behind each other, and ask for a reload', async (t) => {
    const host = await startHost(t, { env: { NIMBAL_DEMO_DRAFTER_MS: '1500' } });
    const loadReady = async (id) => {
        await host.api('POST', '/api/load', { id });
        return until(async () => {
            const s = await host.state();
            return s.status === 'ready' && s;
        }, 20000, id);
    };
    let s = await loadReady(QWEN);
    assert.equal(s.drafters.loaded.engine, 'quold');
    assert.equal(s.drafters.loaded.state, 'missing');
    assert.ok(s.drafters.loaded.download > 0);

    assert.equal((await host.api('POST', '/api/drafters', { id: QWEN })).status, 200);
    s = await host.state();
    assert.equal(s.drafters.loaded.state, 'building');
    assert.equal(s.drafters.job.active, true);
    assert.ok(s.drafters.job.total > 0 && s.drafters.job.received < s.drafters.job.total);

    // A second model's drafters wait for the first download.
    s = await loadReady(GEMMA);
    await host.api('POST', '/api/drafters', { id: GEMMA });
    s = await host.state();
    assert.equal(s.drafters.loaded.state, 'queued');
    assert.equal(s.drafters.job.active, false);
    assert.match(s.drafters.job.waiting, /Qwen2\.5-7B-Instruct/);

    const building = await until(async () => {
        const st = await host.state();
        return st.drafters.loaded.state === 'building' && st;
    }, 20000, 'gemma building');
    const later = await until(async () => {
        const st = await host.state();
        return st.drafters.job && st.drafters.job.received > building.drafters.job.received && st;
    }, 20000, 'progress');
    assert.ok(later.drafters.loaded.received <= later.drafters.loaded.total);
    await until(async () => (await host.state()).drafters.loaded.state === 'reload', 20000, 'reload');
    assert.equal((await host.state()).drafters.job, undefined);

    // Reloading puts the drafters to use.
    s = await loadReady(GEMMA);
    assert.equal(s.drafters.loaded.state, 'ready');
    assert.ok(s.drafters.loaded.gain > 0);
    // The first model finished in the background, so loading it uses its drafters at once.
    s = await loadReady(QWEN);
    assert.equal(s.drafters.loaded.state, 'ready');
});

test('models without drafters say so, and other engines have none', async (t) => {
    const host = await startHost(t);
    await host.api('POST', '/api/load', { id: 'meta-llama/Llama-3.2-3B-Instruct' });
    const s = await until(async () => {
        const st = await host.state();
        return st.status === 'ready' && st;
    }, 20000, 'ready');
    assert.deepEqual(s.drafters, { loaded: { engine: 'quold', state: 'unsupported' } });
    for (const id of ['meta-llama/Llama-3.2-3B-Instruct', 'mistral-7b-instruct-v0.3.Q5_K_M.gguf']) {
        const r = await host.api('POST', '/api/drafters', { id });
        assert.equal(r.status, 400, id);
        assert.equal(typeof r.json.error, 'string');
    }
    assert.equal((await host.state()).drafters.job, undefined);
    await host.api('POST', '/api/load', { id: 'mistral-7b-instruct-v0.3.Q5_K_M.gguf' });
    const llama = await until(async () => {
        const st = await host.state();
        return st.status === 'ready' && st;
    }, 20000, 'ready');
    assert.notEqual(llama.drafters.loaded.engine, 'quold');
});

// The demo replies talk about the shell in this desktop's words: its status item is in the
// system tray.
test('the demo replies name the system tray, never the menu bar', () => {
    const { composeReply } = require('../lib/engine');
    const replies = [];
    for (let i = 0; i < 200; i++) replies.push(composeReply([{ role: 'user', content: `question ${i}` }], 'demo'));
    assert.ok(replies.some((r) => r.includes('system tray')), 'some reply talks about the status item');
    for (const reply of replies) assert.doesNotMatch(reply, /menu ?bar/i);
});

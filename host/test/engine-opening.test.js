'use strict';
// When a launching host opens llama.cpp: after the page has its files and its first values, or
// at once for whatever needs to know which engine answers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { copyHost, startHost, until, readEvents } = require('./harness.inc');
const { runtimeProblem } = require('../lib/llama-engine');

// What the host logs once llama.cpp has been tried, whichever way it went.
const OPENED = /llama\.cpp ready|llama\.cpp could not start/;
const DEMO_ID = 'meta-llama/Llama-3.2-3B-Instruct';
// Long enough that only what a test does can open llama.cpp.
const NO_FALLBACK = '60000';
// On a Node.js too old for llama.cpp nothing is ever opened.
const REAL = { skip: runtimeProblem() };

// A host without its npm modules, where llama.cpp fails to open at once: an opening at launch
// would be logged before any page asked for anything.
const hostWithoutModules = (t) => copyHost(t, { modules: false });

function realHost(t, env, root) {
    return startHost(t, { root, env: { NIMBAL_ENGINE: undefined, NIMBAL_LLAMA_THREADS: '2', ...env } });
}

const within = (promise, ms) => Promise.race([promise.then(() => 'answered'), new Promise((r) => setTimeout(() => r('waiting'), ms))]);

test('llama.cpp opens once the page has been sent its first values, and the info waits for it', REAL, async (t) => {
    const cases = [
        { name: 'where llama.cpp cannot start', root: hostWithoutModules(t), engine: 'demo' },
        { name: 'where it runs', root: undefined, engine: 'llama.cpp' },
    ];
    for (const c of cases) {
        const host = await realHost(t, { NIMBAL_ENGINE_OPEN_MS: NO_FALLBACK, NIMBAL_TRACE_REQUESTS: '1' }, c.root);
        // The document asks for the info first; then come the page's files.
        const info = host.api('GET', '/api/info');
        const page = await (await fetch(`${host.base}/?session=${encodeURIComponent(host.session)}`)).text();
        const files = [...page.matchAll(/(?:src|href)="([^":]+)"/g)].map((m) => m[1]);
        assert.ok(files.includes('app.js') && files.includes('events.js'), c.name);
        await Promise.all(files.map(async (file) => {
            const res = await fetch(`${host.base}/${file}`);
            await res.arrayBuffer();
            assert.equal(res.status, 200, file);
        }));
        assert.equal(await within(info, 200), 'waiting', `${c.name}: the info waits for llama.cpp`);
        assert.doesNotMatch(host.stderr, OPENED, `${c.name}: nothing opened llama.cpp while the page loaded`);

        const ctl = new AbortController();
        const lists = [];
        const res = await fetch(host.base + '/api/events', { headers: { 'x-session-token': host.session }, signal: ctl.signal });
        const reading = readEvents(res, (value) => {
            if (value && Array.isArray(value.models)) lists.push(value.models);
        }).catch((err) => assert.equal(err.name, 'AbortError'));
        // The first values did not wait for it; where it cannot run, the demo models follow.
        assert.deepEqual(await until(() => lists[0], 10000, 'the first values'), [], c.name);
        assert.equal((await info).json.engine, c.engine, c.name);
        const log = host.stderr;
        assert.ok(log.indexOf('[request] GET /api/events') < log.search(OPENED), `${c.name}: opened after the page's stream:\n${log}`);
        if (c.engine === 'demo') {
            const later = await until(() => lists.find((l) => l.length > 0), 10000, 'the demo models');
            assert.ok(later.every((m) => m.demo === true), JSON.stringify(later));
        }
        ctl.abort();
        await reading;
    }
});

test('without a page, a load, a list of the models or the API server opens llama.cpp at once, and else a while after launch', REAL, async (t) => {
    const cases = [
        {
            name: 'a load',
            act: async (host) => {
                const r = await host.api('POST', '/api/load', { id: DEMO_ID });
                assert.equal(r.status, 200, r.text);
                assert.equal(r.json.state.model.id, DEMO_ID);
            },
        },
        {
            name: 'a list of the models',
            act: async (host) => {
                const { models } = (await host.api('GET', '/api/models')).json;
                assert.ok(models.some((m) => m.id === DEMO_ID && m.demo === true), JSON.stringify(models));
            },
        },
        {
            name: 'the API server',
            act: async (host) => {
                const { url, localKey } = (await host.api('POST', '/api/openai', { enabled: true })).json;
                const list = await (await fetch(url + '/models', { headers: { authorization: 'Bearer ' + localKey } })).json();
                assert.ok(list.data.some((m) => m.id === DEMO_ID), JSON.stringify(list));
            },
        },
        { name: 'the fallback', openMs: '300', act: (host) => until(() => OPENED.test(host.stderr), 10000, 'the opening') },
    ];
    const root = hostWithoutModules(t);
    for (const c of cases) {
        const host = await realHost(t, { NIMBAL_ENGINE_OPEN_MS: c.openMs ?? NO_FALLBACK }, root);
        await c.act(host);
        assert.match(host.stderr, OPENED, c.name);
        assert.equal((await host.api('GET', '/api/info')).json.engine, 'demo', c.name);
    }
});

test('with real models off there is nothing to open: the info answers without a page', async (t) => {
    const host = await startHost(t, { env: { NIMBAL_ENGINE: 'demo', NIMBAL_ENGINE_OPEN_MS: NO_FALLBACK } });
    const info = host.api('GET', '/api/info');
    assert.equal(await within(info, 10000), 'answered');
    assert.equal((await info).json.engine, 'demo');
});

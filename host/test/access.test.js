'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, copyHost, rawGet } = require('./harness.inc');

test('every /api request and the page itself need the session', async (t) => {
    const host = await startHost(t);
    const s = host.session;
    const cases = [
        // [method, path, headers, expected status]
        ['GET', '/api/state', {}, 401],
        ['GET', '/api/state', { 'x-session-token': 'wrong' }, 401],
        ['GET', '/api/state', { 'x-session-token': s + 'x' }, 401],
        ['GET', '/api/state', { 'x-session-token': s.slice(0, -1) }, 401],
        ['GET', `/api/state?session=${s}`, {}, 401],
        ['GET', '/api/models', {}, 401],
        ['GET', '/api/openai', {}, 401],
        ['POST', '/api/unload', {}, 401],
        ['POST', '/api/chat', {}, 401],
        ['GET', '/api/events', {}, 401],
        ['GET', '/api/events', { 'x-session-token': 'wrong' }, 401],
        ['GET', `/api/events?session=${s}`, {}, 401],
        ['GET', '/api/nothing-here', {}, 401],
        ['GET', '/api/state', { 'x-session-token': s }, 200],
        ['GET', '/', {}, 401],
        ['GET', '/?session=wrong', {}, 401],
        ['GET', '/', { 'x-session-token': s }, 401],
        ['GET', '/index.html', {}, 401],
        ['GET', `/?session=${encodeURIComponent(s)}`, {}, 200],
        ['GET', '/model-name.js', {}, 200],
    ];
    for (const [method, p, headers, expected] of cases) {
        const res = await fetch(host.base + p, { method, headers });
        assert.equal(res.status, expected, `${method} ${p} ${JSON.stringify(headers)}`);
        const type = res.headers.get('content-type') || '';
        if (expected === 401) {
            assert.match(type, /^application\/json/);
            assert.equal(typeof (await res.json()).error, 'string');
        } else {
            await res.arrayBuffer();
        }
    }
    // An unauthorised POST changes nothing.
    await fetch(host.base + '/api/load', { method: 'POST', body: '{"id":"gemma-2-9b-it-Q6_K.gguf"}' });
    assert.equal((await host.state()).status, 'idle');
});

test('static files come from public/ only, and folders are never listed', async (t) => {
    const root = copyHost(t);
    fs.mkdirSync(path.join(root, 'public', 'folder'));
    fs.writeFileSync(path.join(root, 'public', 'folder', 'inside.txt'), 'inside');
    fs.symlinkSync(path.join(root, 'product.json'), path.join(root, 'public', 'leak.json'));
    fs.symlinkSync(root, path.join(root, 'public', 'up'));
    const host = await startHost(t, { root });
    const secret = fs.readFileSync(path.join(root, 'product.json'), 'utf8');
    const refused = [
        '/../product.json', '/%2e%2e/product.json', '/..%2fproduct.json', '/%2e%2e%2fhost.js',
        '/folder/../../product.json', '/folder/%2e%2e/%2e%2e/lib/engine.js', '/..%5cproduct.json',
        '/leak.json', '/up/product.json', '/folder', '/folder/', '/public/index.html',
        '/model-name.js%00.txt', '//etc/passwd', '/%2fetc%2fpasswd',
    ];
    for (const target of refused) {
        const res = await rawGet(host.port, target);
        assert.equal(res.status, 404, target);
        assert.ok(!res.body.includes('"lab"') && !res.body.includes(secret), target);
        assert.ok(!res.body.includes('inside.txt'), target);
    }
    const ok = await rawGet(host.port, '/folder/inside.txt');
    assert.equal(ok.status, 200);
    assert.equal(ok.body, 'inside');
});

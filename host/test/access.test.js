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
    // Climbing dots, encoded slashes, backslashes and NUL are bad addresses; the rest is not there.
    const refused = [
        ['/../product.json', 400], ['/%2e%2e/product.json', 400], ['/..%2fproduct.json', 400],
        ['/%2e%2e%2fhost.js', 400], ['/folder/../../product.json', 400],
        ['/folder/%2e%2e/%2e%2e/lib/engine.js', 400], ['/..%5cproduct.json', 400],
        ['/leak.json', 404], ['/up/product.json', 404], ['/folder', 404], ['/folder/', 404],
        ['/public/index.html', 404], ['/model-name.js%00.txt', 400], ['//etc/passwd', 404],
        ['/%2fetc%2fpasswd', 400],
    ];
    for (const [target, status] of refused) {
        const res = await rawGet(host.port, target);
        assert.equal(res.status, status, target);
        assert.ok(!res.body.includes('"lab"') && !res.body.includes(secret), target);
        assert.ok(!res.body.includes('inside.txt'), target);
    }
    const ok = await rawGet(host.port, '/folder/inside.txt');
    assert.equal(ok.status, 200);
    assert.equal(ok.body, 'inside');
});

test('the page needs its session however its address is spelt, and bad spellings are refused', async (t) => {
    const root = copyHost(t);
    fs.symlinkSync(path.join(root, 'public', 'index.html'), path.join(root, 'public', 'alias.html'));
    const host = await startHost(t, { root });
    const page = fs.readFileSync(path.join(root, 'public', 'index.html'), 'utf8');
    const s = encodeURIComponent(host.session);
    const cases = [
        // Other spellings of the page, and a link to it: the gate holds.
        ['/%69ndex.html', 401], ['/index%2Ehtml', 401], ['/%2F', 400], ['/./index.html', 401],
        ['/x/../index.html', 401], ['//index.html', 401], ['/alias.html', 401], ['/index.html/', 404],
        ['/%69ndex.html?session=wrong', 401], [`/%69ndex.html?session=${s}`, 200], [`/alias.html?session=${s}`, 200],
        // The API's prefix spelt another way is still the API, behind the token.
        ['/%61pi/state', 401], ['/%61pi/../index.html', 401],
        // Malformed percent-encoding, NUL, encoded separators and encoded dot segments.
        ['/%', 400], ['/%zz', 400], ['/%c3', 400], ['/%ff', 400], ['/%00', 400], ['/index.html%00', 400],
        ['/model-name.js%2f', 400], ['/a%5c..%5cindex.html', 400], ['/%2e/index.html', 400],
        ['/%2E%2E/index.html', 400], ['/api/%2e%2e/index.html', 400], ['/.%2e/public/index.html', 400],
        ['*', 400],
    ];
    for (const [target, status] of cases) {
        const res = await rawGet(host.port, target);
        assert.equal(res.status, status, target);
        if (status === 200) assert.equal(res.body, page, target);
        else assert.ok(!res.body.includes('<html') && !res.body.includes('<!DOCTYPE'), target);
    }
    // Decoded once, the API path is the API's.
    assert.equal((await host.api('GET', '/%61pi/state')).status, 200);
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startHost } = require('./harness.inc');

// The page's address and the API's requests carry the session; a cache that kept their
// replies would keep it on disk.
test('the page and every API reply forbid storing them in a cache', async (t) => {
    const host = await startHost(t);
    const s = encodeURIComponent(host.session);
    const token = { 'x-session-token': host.session };
    const cases = [
        // [method, path, headers, body, expected status]
        ['GET', `/?session=${s}`, {}, undefined, 200],
        ['GET', `/index.html?session=${s}`, {}, undefined, 200],
        ['HEAD', `/?session=${s}`, {}, undefined, 200],
        ['GET', '/?session=wrong', {}, undefined, 401],
        ['GET', '/api/state', token, undefined, 200],
        ['GET', '/api/models', token, undefined, 200],
        ['GET', '/api/openai', token, undefined, 200],
        ['GET', '/api/info', token, undefined, 200],
        ['POST', '/api/unload', token, '{}', 200],
        ['POST', '/api/load', token, '{}', 400],
        ['GET', '/api/nothing-here', token, undefined, 404],
        ['GET', '/api/state', {}, undefined, 401],
    ];
    for (const [method, p, headers, body, expected] of cases) {
        const res = await fetch(host.base + p, { method, headers, body });
        await res.arrayBuffer();
        assert.equal(res.status, expected, `${method} ${p}`);
        assert.equal(res.headers.get('cache-control'), 'no-store', `${method} ${p}`);
    }
    // The page's own assets hold no session; they may be kept, and are checked each time.
    const asset = await fetch(host.base + '/app.js');
    await asset.arrayBuffer();
    assert.equal(asset.status, 200);
    assert.equal(asset.headers.get('cache-control'), 'no-cache');
});

'use strict';
// What another program on this computer can hold of the studio's port without the session: its
// connections are bounded and a silent one is let go, while the page's own stream and parallel
// requests go on. Every connection here goes to loopback.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startHost, connect, closedWithin } = require('./harness.inc');
const { CONNECTION_LIMITS } = require('../lib/studio-server');

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

test('a silent connection to the studio is let go, the page\'s event stream and requests are not', async (t) => {
    const host = await startHost(t, { env: { NIMBAL_HEADERS_TIMEOUT_MS: '300', NIMBAL_EVENTS_HEARTBEAT_MS: '100' } });

    // The page's stream, opened as a browser does and kept open well past the deadline.
    const stream = await connect(host.port);
    t.after(() => stream.destroy());
    let heard = '';
    stream.on('data', (d) => (heard += d));
    stream.write(`GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\nx-session-token: ${host.session}\r\n\r\n`);

    const silent = await connect(host.port);
    assert.equal(await closedWithin(silent, 3000), true, 'a connection that sent nothing was kept');

    await pause(600);
    const before = heard.length;
    const replies = await Promise.all(Array.from({ length: 8 }, () => host.api('GET', '/api/state')));
    assert.deepEqual(replies.map((r) => r.status), Array(8).fill(200));
    await pause(300);
    assert.match(heard, /^HTTP\/1\.1 200 /);
    assert.equal(stream.destroyed, false, 'the event stream was cut');
    assert.ok(heard.length > before, 'the event stream went quiet');
});

test('no one address holds more than its share of the studio\'s connections', async (t) => {
    const host = await startHost(t);
    const { perAddress } = CONNECTION_LIMITS;
    const held = [];
    t.after(() => held.forEach((s) => s.destroy()));
    for (let i = 0; i < perAddress; i++) held.push(await connect(host.port));
    const extra = await connect(host.port);
    assert.equal(await closedWithin(extra, 2000), true, `connection ${perAddress + 1} from one address was kept`);
    assert.equal(held.some((s) => s.destroyed), false);
    for (const s of held) s.destroy();
    // Served again once they went (the host counts a connection gone on its close).
    let res;
    for (let tries = 0; tries < 50; tries++) {
        res = await host.api('GET', '/api/state').catch(() => ({ status: 0 }));
        if (res.status === 200) break;
        await pause(20);
    }
    assert.equal(res.status, 200, 'the address is not served again once its connections went');
});

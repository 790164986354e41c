'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, tempDir, until, checkServerStatus } = require('./harness.inc');

// The local address of every listening TCP socket on `port`, from the kernel's tables.
function listenersOn(port) {
    const found = [];
    for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
        let text;
        try {
            text = fs.readFileSync(file, 'utf8');
        } catch {
            continue;
        }
        for (const row of text.trim().split('\n').slice(1)) {
            const cols = row.trim().split(/\s+/);
            const [addr, hexPort] = cols[1].split(':');
            if (cols[3] === '0A' && parseInt(hexPort, 16) === port) found.push(addr);
        }
    }
    return found;
}

test('the ready line is one JSON handshake the shell can read', async (t) => {
    const host = await startHost(t);
    const h = host.handshake;
    assert.ok(Number.isInteger(h.port) && h.port > 0 && h.port < 65536);
    checkServerStatus(assert, h.api);
    assert.equal(h.api.listening, false);
    assert.equal(h.dataDir, path.join(host.env.XDG_DATA_HOME, 'nimbal'));
    assert.ok(fs.statSync(h.dataDir).isDirectory());
    assert.match(h.session, /^[A-Za-z0-9_-]{32,}$/);
    assert.equal(host.lines.filter((l) => l.startsWith('NIMBAL_READY')).length, 1);
    // Loopback only: the kernel shows 127.0.0.1 as the listening address, for both servers.
    assert.deepEqual(listenersOn(h.port), ['0100007F']);
    const on = (await host.api('POST', '/api/openai', { enabled: true })).json;
    assert.deepEqual(listenersOn(on.port), ['0100007F']);
    // The page address goes to a terminal only, never into the shell's log pipe.
    assert.ok(!host.stderr.includes(h.session));
});

test('each run has its own session, and the data folder falls back to ~/.local/share', async (t) => {
    const home = tempDir(t);
    const a = await startHost(t, { home, env: { XDG_DATA_HOME: undefined } });
    const b = await startHost(t, { home, env: { XDG_DATA_HOME: 'relative/ignored' } });
    assert.notEqual(a.session, b.session);
    for (const h of [a, b]) assert.equal(h.handshake.dataDir, path.join(home, '.local', 'share', 'nimbal'));
});

test('the host quits soon after its stdin closes, and on SIGTERM', async (t) => {
    for (const how of ['stdin', 'SIGTERM']) {
        const host = await startHost(t);
        const started = Date.now();
        if (how === 'stdin') host.proc.stdin.end();
        else host.proc.kill('SIGTERM');
        const result = await Promise.race([host.exit, new Promise((r) => setTimeout(() => r('still running'), 4000))]);
        assert.notEqual(result, 'still running', how);
        assert.equal(result.code, 0, how);
        assert.ok(Date.now() - started < 4000, how);
    }
});

test('generating lines are printed only when asked for', async (t) => {
    for (const lines of ['1', undefined]) {
        const host = await startHost(t, { env: { NIMBAL_GENERATING_LINES: lines } });
        await host.api('POST', '/api/load', { id: 'mistral-7b-instruct-v0.3.Q5_K_M.gguf' });
        await until(async () => (await host.state()).status === 'ready', 20000, 'the model to load');
        const res = await fetch(host.base + '/api/chat', {
            method: 'POST',
            headers: { 'x-session-token': host.session, 'content-type': 'application/json' },
            body: JSON.stringify({ messages: [{ role: 'user', content: 'hello' }] }),
        });
        await res.text();
        // Everything the host will ever print is in once its output has closed.
        const closed = new Promise((r) => host.proc.once('close', r));
        host.proc.stdin.end();
        await closed;
        const generating = host.lines.filter((l) => l.startsWith('NIMBAL_GENERATING'));
        assert.deepEqual(generating, lines === '1' ? ['NIMBAL_GENERATING true', 'NIMBAL_GENERATING false'] : []);
    }
});

test('the request trace names each request\'s path and arrival, never the session, and only when asked for', async (t) => {
    for (const trace of ['1', undefined]) {
        const host = await startHost(t, { env: { NIMBAL_TRACE_REQUESTS: trace } });
        const before = Date.now();
        await (await fetch(`${host.base}/?session=${encodeURIComponent(host.session)}`)).text();
        await host.api('GET', '/api/info');
        const after = Date.now();
        // The host's stop is logged after every request's line, so an absent line is not read too early.
        host.proc.stdin.end();
        await until(() => host.stderr.includes('stopping ('), 5000, 'the stop line');
        const lines = host.stderr.split('\n').filter((l) => l.startsWith('[request] '));
        if (trace !== '1') {
            assert.deepEqual(lines, []);
            continue;
        }
        assert.ok(!host.stderr.includes(host.session));
        const seen = lines.map((l) => /^\[request\] (\S+) (\S+) at (\d+)$/.exec(l));
        assert.deepEqual(seen.map((m) => m && `${m[1]} ${m[2]}`), ['GET /', 'GET /api/info']);
        for (const m of seen) assert.ok(Number(m[3]) >= before && Number(m[3]) <= after, m[0]);
    }
});

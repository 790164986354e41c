'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { EventEmitter } = require('node:events');
const { startHost, until } = require('./harness.inc');
const { EventStream } = require('../lib/event-stream');

const QWEN = 'Qwen/Qwen2.5-7B-Instruct-GGUF';

// Opens the page's event stream and collects what arrives: named events with their data, and
// heartbeats (comment lines) as { kind: 'heartbeat' }, each stamped with its arrival time.
async function openEvents(t, host, headers = { 'x-session-token': host.session }) {
    const ctl = new AbortController();
    const res = await fetch(host.base + '/api/events', { headers, signal: ctl.signal });
    const stream = { res, items: [], closed: false };
    t.after(() => ctl.abort());
    (async () => {
        const decoder = new TextDecoder();
        let buffer = '';
        try {
            for await (const chunk of res.body) {
                buffer += decoder.decode(chunk, { stream: true });
                let i;
                while ((i = buffer.indexOf('\n\n')) >= 0) {
                    const block = buffer.slice(0, i);
                    buffer = buffer.slice(i + 2);
                    const at = Date.now();
                    if (block.startsWith(':')) {
                        stream.items.push({ kind: 'heartbeat', at });
                        continue;
                    }
                    const kind = (/^event: (.*)$/m.exec(block) || [])[1] || 'message';
                    const data = block.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
                    stream.items.push({ kind, data: JSON.parse(data), text: data, at });
                }
            }
        } catch {
            // aborted by the test
        }
        stream.closed = true;
    })();
    stream.of = (kind) => stream.items.filter((e) => e.kind === kind);
    stream.waitFor = (match, ms = 8000, what = 'event') => until(() => stream.items.find(match), ms, what);
    return stream;
}

test('the event stream needs the session and opens with everything the page shows', async (t) => {
    const host = await startHost(t);
    const refused = await fetch(host.base + '/api/events');
    assert.equal(refused.status, 401);
    assert.match(refused.headers.get('content-type'), /^application\/json/);
    const wrongMethod = await host.api('POST', '/api/events', {});
    assert.equal(wrongMethod.status, 405);

    const ev = await openEvents(t, host);
    assert.equal(ev.res.status, 200);
    assert.match(ev.res.headers.get('content-type'), /^text\/event-stream/);
    await ev.waitFor((e) => e.kind === 'models');
    assert.deepEqual(ev.items.map((e) => e.kind), ['hello', 'engine', 'drafters', 'server', 'downloads', 'machines', 'models']);
    // The default keep-alive is no more often than every 30 seconds.
    assert.deepEqual(ev.items[0].data, { heartbeatMs: 30000 });
    assert.deepEqual(ev.of('engine')[0].data, (await host.state()));
    assert.equal(ev.of('drafters')[0].data, null);
    assert.deepEqual(ev.of('server')[0].data, (await host.api('GET', '/api/openai')).json);
    assert.deepEqual(ev.of('machines')[0].data, (await host.api('GET', '/api/machines')).json);
    assert.deepEqual(ev.of('models')[0].data, (await host.api('GET', '/api/models')).json);
});

test('only what changed is sent: loading progress, drafter progress, the server switch', async (t) => {
    const host = await startHost(t);
    const ev = await openEvents(t, host);
    const other = await openEvents(t, host);
    await ev.waitFor((e) => e.kind === 'models');

    await host.api('POST', '/api/load', { id: QWEN, gpuMode: 'auto' });
    await ev.waitFor((e) => e.kind === 'engine' && e.data.status === 'ready', 8000, 'ready');
    const engine = ev.of('engine').map((e) => e.data);
    const loading = engine.filter((s) => s.status === 'loading').map((s) => s.percent);
    assert.ok(loading.length >= 3, `progress ${loading}`);
    assert.deepEqual(loading, [...loading].sort((a, b) => a - b));
    assert.ok(engine.every((s) => s.drafters === undefined), 'drafters travel on their own');
    // Never the same value twice in a row, for any kind.
    for (const kind of ['engine', 'drafters', 'server', 'downloads', 'machines', 'models']) {
        const texts = ev.of(kind).map((e) => e.text);
        texts.forEach((text, i) => assert.ok(i === 0 || text !== texts[i - 1], `${kind} repeated: ${text}`));
    }
    assert.equal(ev.of('models').length, 1);
    assert.equal(ev.of('server').length, 1);
    assert.equal(ev.of('drafters').at(-1).data.loaded.state, 'missing');

    const enginesBefore = ev.of('engine').length;
    await host.api('POST', '/api/drafters', { id: QWEN });
    await ev.waitFor((e) => e.kind === 'drafters' && e.data && e.data.loaded.state === 'reload', 8000, 'drafters downloaded');
    const received = ev.of('drafters').map((e) => e.data).filter((d) => d && d.job && d.job.active).map((d) => d.job.received);
    assert.ok(received.length >= 3, `received ${received}`);
    assert.deepEqual(received, [...received].sort((a, b) => a - b));
    // The download moved only the drafters, not the rest of the engine state.
    assert.equal(ev.of('engine').length, enginesBefore);

    const on = await host.api('POST', '/api/openai', { enabled: true });
    const serverEvent = await ev.waitFor((e) => e.kind === 'server' && e.data.listening, 8000, 'server on');
    assert.deepEqual(serverEvent.data, on.json);
    await host.api('POST', '/api/openai', { enabled: false });
    await ev.waitFor((e) => e.kind === 'server' && !e.data.listening && e.at >= serverEvent.at, 8000, 'server off');

    // A second page heard the same changes in the same order.
    await other.waitFor((e) => e.kind === 'server' && e.text === ev.of('server').at(-1).text, 8000, 'other page');
    const kinds = (s) => s.items.filter((e) => e.kind !== 'heartbeat').map((e) => e.kind + e.text);
    assert.deepEqual(kinds(other), kinds(ev));
});

test('a quiet stream carries only heartbeats, spaced by the interval', async (t) => {
    const host = await startHost(t, { env: { NIMBAL_EVENTS_HEARTBEAT_MS: '300' } });
    const ev = await openEvents(t, host);
    await ev.waitFor((e) => e.kind === 'models');
    assert.deepEqual(ev.items[0].data, { heartbeatMs: 300 });
    await until(() => ev.of('heartbeat').length >= 4, 10000, 'heartbeats');
    const beats = ev.of('heartbeat').map((e) => e.at);
    for (let i = 1; i < beats.length; i++) assert.ok(beats[i] - beats[i - 1] >= 250, `gap ${beats[i] - beats[i - 1]} ms`);
    // Nothing but the opening values and heartbeats while nothing happened.
    assert.deepEqual(ev.items.filter((e) => e.kind !== 'heartbeat').map((e) => e.kind),
        ['hello', 'engine', 'drafters', 'server', 'downloads', 'machines', 'models']);

    // A page that joins later is told the present, not the past.
    await host.api('POST', '/api/load', { id: QWEN });
    await ev.waitFor((e) => e.kind === 'engine' && e.data.status === 'ready', 8000, 'ready');
    const late = await openEvents(t, host);
    const first = await late.waitFor((e) => e.kind === 'engine');
    assert.equal(first.data.status, 'ready');
    assert.equal(late.of('engine').length, 1);
});

test('the host ends open streams when it stops, and still exits in time', async (t) => {
    const host = await startHost(t);
    const ev = await openEvents(t, host);
    await ev.waitFor((e) => e.kind === 'models');
    const started = Date.now();
    host.proc.stdin.end();
    const exit = await host.exit;
    assert.equal(exit.code, 0);
    assert.ok(Date.now() - started < 4000);
    await until(() => ev.closed, 5000, 'stream closed');
});

// A reply the stream can write to, read back as its events.
function fakeReply() {
    const res = new EventEmitter();
    res.text = '';
    res.destroyed = false;
    res.writeHead = (status) => (res.status = status);
    res.write = (chunk) => {
        res.text += chunk;
        return true;
    };
    res.end = () => res.emit('close');
    res.events = () => res.text.split('\n\n').filter((b) => b.startsWith('event: ')).map((b) => ({
        kind: /^event: (.*)$/m.exec(b)[1],
        data: JSON.parse(/^data: (.*)$/m.exec(b)[1]),
    }));
    return res;
}

test('a change made while a page\'s first values are read reaches that page', async (t) => {
    let engine = { status: 'loading', percent: 20 };
    const scans = [];
    // The model folders answer only when the test says so, like a slow disk.
    const stream = new EventStream({
        sources: {
            engine: () => ({ ...engine }),
            models: () => new Promise((resolve) => scans.push(resolve)),
        },
    });
    t.after(() => stream.close());
    const first = fakeReply();
    stream.attach({}, first);
    await until(() => scans.length === 1, 5000, 'the first scan');
    // The engine finishes loading while the folders are still being read.
    engine = { status: 'ready' };
    stream.changed();
    scans[0]({ models: ['a'] });
    await until(() => scans.length === 2, 5000, 'the look after the change');
    scans[1]({ models: ['a', 'b'] });
    const last = (res, kind) => res.events().filter((e) => e.kind === kind).at(-1);
    // (Without a second look this wait runs out; the checks below then say what is missing.)
    await until(() => last(first, 'models')?.data.models.length === 2, 5000, 'the second look').catch(() => {});
    const events = first.events();
    assert.equal(first.status, 200);
    assert.equal(events[0].kind, 'hello');
    assert.deepEqual(last(first, 'engine').data, { status: 'ready' }, 'the page is told the engine is ready');
    assert.deepEqual(last(first, 'models').data, { models: ['a', 'b'] });
});

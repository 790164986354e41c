'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startHost, until } = require('./harness.inc');
const { EventStream } = require('../lib/event-stream');
const { encodeGguf, TYPE } = require('../lib/gguf');
const { tinyModel } = require('../../scripts/make-tiny-gguf');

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

// A small model file's header, named as given.
const headerOf = (name) => encodeGguf([
    ['general.architecture', TYPE.STRING, 'llama'],
    ['general.name', TYPE.STRING, name],
    ['general.file_type', TYPE.UINT32, 15],
], []);

// What a page does with the stream: the opening list, then each delta applied to it.
function applyDelta(list, { changed, removed, at }) {
    const gone = new Set(removed);
    const byId = new Map(changed.map((m) => [m.id, m]));
    const out = list.filter((m) => !gone.has(m.id)).map((m) => byId.get(m.id) || m);
    for (const [id, i] of Object.entries(at).sort((a, b) => a[1] - b[1])) out.splice(i, 0, byId.get(id));
    return out;
}

test('the model list opens the stream whole; a change of one model sends that record alone', async (t) => {
    const host = await startHost(t);
    const folder = path.join(host.home, 'data', 'nimbal', 'models');
    for (let i = 0; i < 40; i++) fs.writeFileSync(path.join(folder, `model-${String(i).padStart(2, '0')}.gguf`), headerOf(`Model ${i}`));
    const body = tinyModel({ ctx: 64 });
    const server = http.createServer((req, res) => {
        res.writeHead(200, { 'content-length': body.length });
        res.end(body);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => new Promise((resolve) => server.close(resolve)));
    const listed = async () => (await host.api('GET', '/api/models')).json.models;

    const ev = await openEvents(t, host);
    const opening = await ev.waitFor((e) => e.kind === 'models');
    assert.deepEqual(opening.data.models, await listed());
    assert.equal(opening.data.models.filter((m) => m.backend === 'local').length, 40);
    let list = opening.data.models;
    const deltas = () => ev.of('models-delta').map((e) => e.data);

    // A load's every step moves the engine state; the model list is not sent again.
    await host.api('POST', '/api/load', { id: QWEN });
    await ev.waitFor((e) => e.kind === 'engine' && e.data.status === 'ready', 8000, 'ready');
    await host.api('POST', '/api/unload', {});
    await ev.waitFor((e) => e.kind === 'engine' && e.data.status === 'idle', 8000, 'unloaded');
    assert.deepEqual(ev.of('models').length + ev.of('models-delta').length, 1, 'nothing but the opening list');

    // A download that finishes: the new record alone, with its place in the list.
    await host.api('POST', '/api/downloads', { url: `http://127.0.0.1:${server.address().port}/model-20b.gguf` });
    await until(() => deltas().length === 1, 10000, 'the new model');
    const [added] = deltas();
    const now = await listed();
    const file = now.find((m) => m.file === path.join(folder, 'model-20b.gguf'));
    assert.deepEqual(added, { changed: [file], removed: [], at: { [file.id]: now.indexOf(file) } });
    list = applyDelta(list, added);
    assert.deepEqual(list, now);

    // A file whose header changed, and one that went: each its own record, seen at the next look.
    const cases = [
        ['changed', () => fs.writeFileSync(path.join(folder, 'model-05.gguf'), headerOf('Renamed Model')), (d, m) => d.changed.length === 1 && d.changed[0].name === 'Renamed Model' && d.removed.length === 0],
        ['removed', () => fs.rmSync(path.join(folder, 'model-07.gguf')), (d) => d.changed.length === 0 && d.removed.length === 1 && d.removed[0].endsWith('model-07.gguf')],
    ];
    for (const [what, change, expect] of cases) {
        const before = deltas().length;
        change();
        await host.api('POST', '/api/page-prefs', { theme: 'dark' });
        await until(() => deltas().length === before + 1, 8000, what);
        const delta = deltas().at(-1);
        assert.ok(expect(delta), `${what}: ${JSON.stringify(delta)}`);
        list = applyDelta(list, delta);
        assert.deepEqual(list, await listed(), what);
    }
    assert.equal(ev.of('models').length, 1, 'no whole list since the opening');

    // Most files gone at once: the list is sent whole.
    for (let i = 10; i < 40; i++) fs.rmSync(path.join(folder, `model-${i}.gguf`), { force: true });
    await host.api('POST', '/api/page-prefs', { theme: 'light' });
    const whole = await ev.waitFor((e) => e.kind === 'models' && e !== opening, 8000, 'the whole list');
    assert.deepEqual(whole.data.models, await listed());
    assert.equal(deltas().length, 3);
});

test('a list whose records change their order, or mostly change, goes whole', async (t) => {
    let models = ['a', 'b', 'c', 'd', 'e'].map((id) => ({ id }));
    const stream = new EventStream({
        sources: { models: () => ({ models }) },
        lists: { models: { items: 'models', key: 'id', delta: 'models-delta' } },
    });
    t.after(() => stream.close());
    const page = fakeReply();
    stream.attach({}, page);
    const kinds = () => page.events().map((e) => e.kind);
    await until(() => kinds().length === 2, 5000, 'the opening');
    const cases = [
        ['one renamed', [{ id: 'a' }, { id: 'b', name: 'B' }, { id: 'c' }, { id: 'd' }, { id: 'e' }], 'models-delta'],
        ['one added in the middle', [{ id: 'a' }, { id: 'b', name: 'B' }, { id: 'x' }, { id: 'c' }, { id: 'd' }, { id: 'e' }], 'models-delta'],
        ['two swapped', [{ id: 'a' }, { id: 'b', name: 'B' }, { id: 'x' }, { id: 'd' }, { id: 'c' }, { id: 'e' }], 'models'],
        ['most replaced', [{ id: 'p' }, { id: 'q' }, { id: 'r' }, { id: 'd' }, { id: 'c' }, { id: 'e' }], 'models'],
    ];
    let list = models;
    for (const [what, next, kind] of cases) {
        models = next;
        const count = kinds().length;
        stream.changed(['models']);
        await until(() => kinds().length === count + 1, 5000, what);
        const last = page.events().at(-1);
        assert.equal(last.kind, kind, what);
        list = kind === 'models' ? last.data.models : applyDelta(list, last.data);
        assert.deepEqual(list, next, what);
    }
});

test('GET /api/models carries the list\'s version as its ETag: 304 while nothing changed, the new list after a change', async (t) => {
    const host = await startHost(t);
    const folder = path.join(host.home, 'data', 'nimbal', 'models');
    for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(folder, `model-${i}.gguf`), headerOf(`Model ${i}`));
    const read = (tag) => host.api('GET', '/api/models', undefined, tag === undefined ? {} : { 'if-none-match': tag });
    const first = await read();
    assert.equal(first.status, 200);
    const tag = first.headers.get('etag');
    assert.match(tag, /^"[^"]+"$/);

    // A rescan of the same files, asked in each form a reader may send the tag: nothing sent.
    for (const asked of [tag, `W/${tag}`, `"other", ${tag}`]) {
        const again = await read(asked);
        assert.equal(again.status, 304, asked);
        assert.equal(again.text, '', asked);
        assert.equal(again.headers.get('etag'), tag, asked);
    }

    // Each change is a new version, and a reader holding the old tag is sent the whole new list.
    const changes = [
        ['a file added', () => fs.writeFileSync(path.join(folder, 'model-9.gguf'), headerOf('Model 9')), (ms) => ms.some((m) => m.name === 'Model 9')],
        ['a header changed', () => fs.writeFileSync(path.join(folder, 'model-1.gguf'), headerOf('Renamed')), (ms) => ms.some((m) => m.name === 'Renamed')],
        ['a file removed', () => fs.rmSync(path.join(folder, 'model-0.gguf')), (ms) => !ms.some((m) => m.name === 'Model 0')],
    ];
    let held = tag;
    for (const [what, change, seen] of changes) {
        change();
        const after = await read(held);
        assert.equal(after.status, 200, what);
        assert.ok(seen(after.json.models), what);
        assert.notEqual(after.headers.get('etag'), held, what);
        held = after.headers.get('etag');
        assert.equal((await read(held)).status, 304, `${what}, then unchanged`);
    }
});

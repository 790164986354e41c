'use strict';
// Models on other machines: a second host on loopback stands for another computer running the
// studio, and a small OpenAI-style server of this file's own for a machine that fails.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { startHost, until, readEvents } = require('./harness.inc');
const { composeReply } = require('../lib/engine');
const { kindOf, Machines } = require('../lib/machines');

const MISTRAL = 'mistral-7b-instruct-v0.3.Q5_K_M.gguf';
const MISTRAL_NAME = 'models/Mistral-7B-Instruct-v0.3.Q5_K_M.GGUF';
const messages = [{ role: 'user', content: 'Which machine answers?' }];

// The text and the final record of one /api/chat reply, whether it fails before it begins
// (a JSON error) or on the way (an error event).
async function chat(host) {
    const res = await fetch(host.base + '/api/chat', {
        method: 'POST',
        headers: { 'x-session-token': host.session, 'content-type': 'application/json' },
        body: JSON.stringify({ messages }),
    });
    if (!String(res.headers.get('content-type')).startsWith('text/event-stream')) {
        return { status: res.status, text: '', last: await res.json() };
    }
    const events = await readEvents(res);
    return { status: res.status, text: events.filter((e) => e.token !== undefined).map((e) => e.token).join(''), last: events[events.length - 1], events };
}

async function loaded(host, id) {
    assert.equal((await host.api('POST', '/api/load', { id })).status, 200);
    return until(async () => {
        const s = await host.state();
        return s.model && s.model.id === id && s.status !== 'loading' ? s : undefined;
    }, 10000, 'the load of ' + id);
}

// The page's event stream, kept as text until the test ends.
function listen(t, host) {
    const ctl = new AbortController();
    const seen = { text: '' };
    seen.done = fetch(host.base + '/api/events', { headers: { 'x-session-token': host.session }, signal: ctl.signal })
        .then(async (res) => {
            for await (const chunk of res.body) seen.text += Buffer.from(chunk).toString('utf8');
        }).catch(() => {});
    t.after(() => ctl.abort());
    seen.close = () => {
        ctl.abort();
        return seen.done;
    };
    return seen;
}

test('another studio lends its models: listed under its name, loaded, chatted with, forwarded', async (t) => {
    const other = await startHost(t);
    assert.equal((await other.api('GET', '/api/openai')).json.shared, false, 'not shared by default');
    await other.api('POST', '/api/openai', { enabled: true });
    const shared = (await other.api('POST', '/api/openai', { shared: true })).json;
    assert.equal(shared.shared, true);
    assert.equal(shared.listening, true);
    const lan = Object.values(os.networkInterfaces()).flat().some((a) => a && a.family === 'IPv4' && !a.internal);
    if (lan) assert.match(shared.networkAddress, new RegExp(`^http://\\d+\\.\\d+\\.\\d+\\.\\d+:${shared.port}/v1$`));
    const key = shared.localKey;
    const theirs = await (await fetch(shared.url + '/models', { headers: { authorization: 'Bearer ' + key } })).json();

    const host = await startHost(t);
    const events = listen(t, host);
    const added = await host.api('POST', '/api/machines', { address: shared.url, key, name: 'gpu-box' });
    assert.equal(added.status, 200, added.text);
    const machine = added.json.machine;
    assert.deepEqual(machine, { id: machine.id, name: 'gpu-box', address: `http://127.0.0.1:${shared.port}`, kind: 'host',
                                hasKey: true, reachable: true, models: theirs.data.length });

    // The key is kept for the next run, readable by this user alone.
    const file = path.join(host.handshake.dataDir, 'machines.json');
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).machines[0].key, key);

    // After this computer's own, every model of the other machine, under its name.
    const { models } = (await host.api('GET', '/api/models')).json;
    const first = models.findIndex((m) => m.backend === 'host' && m.id.startsWith('machine:'));
    const lent = models.slice(first);
    assert.ok(models.slice(0, first).every((m) => !m.id.startsWith('machine:')));
    assert.deepEqual(lent.map((m) => m.id), theirs.data.map((m) => `machine:${machine.id}/${m.id}`));
    assert.ok(lent.every((m) => m.backend === 'host' && m.hostName === 'gpu-box' && m.unreachable === undefined));

    const id = `machine:${machine.id}/${MISTRAL}`;
    const s = await loaded(host, id);
    assert.equal(s.status, 'ready');
    assert.deepEqual(s.model, { id, name: MISTRAL, backend: 'host', hostName: 'gpu-box' });

    const reply = composeReply(messages, MISTRAL_NAME);
    const one = await chat(host);
    assert.equal(one.text, reply);
    assert.equal(one.last.done, true);
    assert.equal(one.last.tokens, one.events.length - 1);
    assert.equal((await other.state()).model.id, MISTRAL, 'the other machine loaded it on request');

    // The host's own API server forwards to it, streamed and whole, with the machine's counts.
    const api = (await host.api('POST', '/api/openai', { enabled: true })).json;
    const ask = (body) => fetch(api.url + '/chat/completions', {
        method: 'POST',
        headers: { authorization: 'Bearer ' + api.localKey, 'content-type': 'application/json' },
        body: JSON.stringify({ model: id, messages, ...body }),
    });
    const direct = await (await fetch(shared.url + '/chat/completions', {
        method: 'POST',
        headers: { authorization: 'Bearer ' + key, 'content-type': 'application/json' },
        body: JSON.stringify({ model: MISTRAL, messages }),
    })).json();
    assert.equal(one.last.tokens, direct.usage.completion_tokens);
    const whole = await (await ask({})).json();
    assert.equal(whole.model, id);
    assert.equal(whole.choices[0].message.content, reply);
    assert.deepEqual(whole.usage, direct.usage, 'the counts are the machine\'s');
    const chunks = await readEvents(await ask({ stream: true, stream_options: { include_usage: true } }));
    assert.equal(chunks.pop(), '[DONE]');
    assert.equal(chunks.map((c) => (c.choices[0] && c.choices[0].delta.content) || '').join(''), reply);
    assert.equal(chunks.pop().usage.completion_tokens, whole.usage.completion_tokens);

    // The wrong key: kept, with the machine's refusal as its one sentence.
    const wrong = (await host.api('POST', '/api/machines', { address: shared.url, key: 'nb-wrong' })).json.machine;
    assert.equal(wrong.name, '127.0.0.1');
    assert.equal(wrong.reachable, false);
    assert.equal(wrong.problem, '127.0.0.1 refused the key (401). Check the key in Settings, Other machines.');

    // Renamed, the machine's models and the engine follow; removed, they go and it unloads.
    const renamed = (await host.api('POST', '/api/machines/update', { id: machine.id, name: 'big-box' })).json.machine;
    assert.deepEqual([renamed.name, renamed.hasKey], ['big-box', true]);
    assert.equal((await host.state()).model.hostName, 'big-box');
    assert.ok((await host.api('GET', '/api/models')).json.models.some((m) => m.id === id && m.hostName === 'big-box'));
    const keyless = (await host.api('POST', '/api/machines/update', { id: wrong.id, key: null })).json.machine;
    assert.deepEqual([keyless.hasKey, keyless.problem], [false, '127.0.0.1 asks for a key (401). Add it in Settings, Other machines.']);
    assert.equal((await host.api('POST', '/api/machines/remove', { id: machine.id })).status, 200);
    assert.ok(!(await host.api('GET', '/api/models')).json.models.some((m) => m.id.startsWith(`machine:${machine.id}/`)));
    assert.equal((await host.state()).status, 'idle');

    // The key is never told: not to the page, not to its event stream, not to the log.
    await events.close();
    assert.match(events.text, /event: machines\n/);
    const told = [events.text, host.stderr];
    for (const p of ['/api/state', '/api/models', '/api/machines', '/api/openai']) told.push((await host.api('GET', p)).text);
    for (const text of told) assert.ok(!text.includes(key), 'the key leaked');
});

// An OpenAI-style server that behaves, for each machine (the first segment of the path), its own
// way: most fail; `endless` streams a token every 10 ms until its client goes (`gone` counts
// those that went); `whole` answers without streaming; the rest are hostile: `odd` names models
// with control and format characters, `trickle` sends its list a byte at a time and never ends
// it, `echo` names a model after the key it was sent, `usage` claims an endless count of
// tokens, `escapes` sends an error full of escapes,
// `flood` streams as fast as it is read (`flooded` counts the bytes of its reply under way).
async function failingServer(t) {
    const held = new Set();
    const seen = { gone: 0 };
    const server = http.createServer((req, res) => {
        held.add(res);
        const [, mode, ...rest] = req.url.split('/');
        const route = '/' + rest.join('/');
        if (route === '/v1/models') {
            if (mode === 'huge') return res.end(JSON.stringify({ data: [{ id: 'x'.repeat(5 * 1024 * 1024) }] }));
            if (mode === 'odd') {
                const ids = ['fixture-model', 'two\nlines', 'left\u202etfel', 'red\u001b[31m', 'tab\there', 'x'.repeat(300)];
                return res.end(JSON.stringify({ data: ids.map((id) => ({ id })) }));
            }
            if (mode === 'echo') {
                return res.end(JSON.stringify({ data: [{ id: 'fixture-model' }, { id: 'heard ' + req.headers.authorization }] }));
            }
            if (mode === 'trickle') {
                res.writeHead(200, { 'content-type': 'application/json' }).write('{"data":[');
                const timer = setInterval(() => res.write(' '), 100);
                res.on('close', () => clearInterval(timer));
                return undefined;
            }
            return res.end(JSON.stringify({ object: 'list', data: [{ id: 'fixture-model', object: 'model' }] }));
        }
        if (mode === 'fail500') return res.writeHead(500).end('{"error":{"message":"out of memory"}}');
        if (mode === 'stall') return undefined;
        if (mode === 'whole') {
            return res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({
                choices: [{ index: 0, message: { role: 'assistant', content: 'Whole answer.' }, finish_reason: 'stop' }],
                usage: { prompt_tokens: 5, completion_tokens: 3, total_tokens: 8 },
            }));
        }
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        const chunk = { choices: [{ index: 0, delta: { content: 'Half' }, finish_reason: null }] };
        res.write('data: ' + JSON.stringify(chunk) + '\n\n');
        if (mode === 'usage') {
            const usage = { prompt_tokens: 5, completion_tokens: Number.MAX_SAFE_INTEGER, total_tokens: Number.MAX_SAFE_INTEGER };
            return res.end('data: ' + JSON.stringify({ choices: [], usage }) + '\n\ndata: [DONE]\n\n');
        }
        if (mode === 'flood') {
            const line = 'data: ' + JSON.stringify({ choices: [{ index: 0, delta: { content: 'x'.repeat(4096) } }] }) + '\n\n';
            seen.flooded = 0;
            const more = () => {
                while (!res.destroyed && res.write(line)) seen.flooded += line.length;
                if (!res.destroyed) res.once('drain', more);
            };
            return more();
        }
        if (mode === 'escapes') {
            return res.end('data: ' + JSON.stringify({ error: { message: 'bad\u001b[2J\u202ething\u0007\r\nhere' } }) + '\n\n');
        }
        if (mode === 'cut') setTimeout(() => req.socket.destroy(), 20);
        if (mode === 'endless') {
            const timer = setInterval(() => res.write('data: ' + JSON.stringify(chunk) + '\n\n'), 10);
            res.on('close', () => {
                clearInterval(timer);
                seen.gone++;
            });
        }
        if (mode === 'long') res.write('data: ' + 'x'.repeat(1024 * 1024 + 10));
        return undefined;
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    t.after(() => {
        for (const res of held) res.destroy();
        server.close();
    });
    seen.base = `http://127.0.0.1:${server.address().port}`;
    return seen;
}

test('a machine that fails gives its one sentence, stays listed, and the studio keeps working; one that does not stream is heard whole', async (t) => {
    const fixture = await failingServer(t);
    const base = fixture.base;
    // A port nothing listens on any more.
    const closed = await new Promise((resolve) => {
        const s = net.createServer().listen(0, '127.0.0.1', () => {
            const { port } = s.address();
            s.close(() => resolve(`http://127.0.0.1:${port}`));
        });
    });
    const host = await startHost(t, { env: { NIMBAL_MACHINE_TIMEOUT_MS: '1000' } });
    const add = async (name, address) => (await host.api('POST', '/api/machines', { address, name })).json.machine;

    // Faults while its model list is read: kept, unreachable, with the sentence.
    for (const [name, address, sentence] of [
        ['closed', closed, 'closed cannot be reached: connection refused.'],
        ['huge', base + '/huge', 'huge sent more than 4 MB where a short answer was expected.'],
    ]) {
        const m = await add(name, address);
        assert.deepEqual([m.reachable, m.problem, m.models], [false, sentence, 0], name);
    }

    // Stop ends a reply that would never end, here and on the machine.
    const endless = await add('endless', base + '/endless');
    await loaded(host, `machine:${endless.id}/fixture-model`);
    const res = await fetch(host.base + '/api/chat', {
        method: 'POST',
        headers: { 'x-session-token': host.session, 'content-type': 'application/json' },
        body: JSON.stringify({ messages }),
    });
    const stopped = await readEvents(res, async (e, all) => {
        if (all.length === 3) await host.api('POST', '/api/stop', {});
    });
    assert.deepEqual(stopped.slice(0, 3).map((e) => e.token), ['Half', 'Half', 'Half']);
    assert.equal(stopped[stopped.length - 1].stopped, true);
    assert.equal(stopped[stopped.length - 1].tokens, stopped.length - 1);
    await until(() => fixture.gone === 1, 5000, 'the machine to see the reply end');
    assert.equal((await host.state()).status, 'ready', 'a stop is no fault');

    // Faults in the middle of a reply: the model's error state, the machine marked until it
    // answers again, and a local model still loads and answers.
    for (const [name, sentence] of [
        ['fail500', 'fail500 answered with an error (500).'],
        ['stall', 'stall did not answer within 1 second.'],
        ['cut', 'cut stopped answering in the middle of the reply.'],
        ['long', 'long sent a reply line longer than 1 MB.'],
    ]) {
        const m = await add(name, base + '/' + name);
        assert.equal(m.reachable, true, name);
        const id = `machine:${m.id}/fixture-model`;
        assert.equal((await loaded(host, id)).status, 'ready', name);
        const { last } = await chat(host);
        assert.equal(last.error, sentence, name);
        const s = await host.state();
        assert.deepEqual([s.status, s.message, s.model.hostName], ['error', sentence, name], name);
        const listed = (await host.api('GET', '/api/models')).json.models.find((x) => x.id === id);
        assert.deepEqual([listed.unreachable, listed.error], [true, sentence], name);

        await loaded(host, MISTRAL);
        const local = await chat(host);
        assert.equal(local.last.done, true, name);
        assert.equal(local.text, composeReply(messages, MISTRAL_NAME), name);

        const back = (await host.api('POST', '/api/machines/check', {})).json.machines.find((x) => x.id === m.id);
        assert.deepEqual([back.reachable, back.problem], [true, undefined], name);
    }

    // A server that answers whole instead of streaming is still heard, with its own count.
    const whole = await add('whole', base + '/whole');
    await loaded(host, `machine:${whole.id}/fixture-model`);
    const { text, last } = await chat(host);
    assert.deepEqual([text, last.done, last.tokens], ['Whole answer.', true, 3]);
    assert.equal(host.exited, null, 'the host lives');
});

test('plain http to another computer needs the user\'s word; hosted routers are "remote"', async (t) => {
    const host = await startHost(t);
    const refused = await host.api('POST', '/api/machines', { address: 'http://192.168.1.20:8080/v1', key: 'k' });
    assert.equal(refused.status, 400);
    assert.equal(refused.json.confirm, 'unencrypted');
    assert.deepEqual((await host.api('GET', '/api/machines')).json, { machines: [] });
    for (const [address, kind] of [
        ['https://openrouter.ai/api', 'remote'],
        ['https://192.168.1.20:8443', 'host'],
        ['https://gpu.local', 'host'],
        ['http://example.com', 'host'],
    ]) assert.equal(kindOf(address), kind, address);
});

test('a hostile machine: names no page shows, a list that never ends, an endless count, escapes in its errors, and keys no header carries', { timeout: 30000 }, async (t) => {
    const fixture = await failingServer(t);
    const host = await startHost(t, { env: { NIMBAL_MACHINE_TIMEOUT_MS: '1000' } });
    const add = async (name) => (await host.api('POST', '/api/machines', { address: fixture.base + '/' + name, name })).json.machine;

    const odd = await add('odd');
    assert.equal(odd.models, 1, 'only the model whose name can be shown');
    const listed = (await host.api('GET', '/api/models')).json.models.filter((m) => m.id.startsWith(`machine:${odd.id}/`));
    assert.deepEqual(listed.map((m) => m.name), ['fixture-model']);

    const echo = (await host.api('POST', '/api/machines', { address: fixture.base + '/echo', key: 'nb-echoed-key' })).json.machine;
    assert.equal(echo.models, 1, 'a model named with the key is not listed');
    assert.ok(!(await host.api('GET', '/api/models')).text.includes('nb-echoed-key'));

    const trickle = await add('trickle');
    assert.deepEqual([trickle.reachable, trickle.problem], [false, 'trickle did not send its whole answer within 1 second.']);

    for (const [name, check] of [
        ['usage', ({ text, last }) => assert.deepEqual([text, last.done, last.tokens], ['Half', true, 1])],
        ['escapes', ({ last }) => assert.equal(last.error, 'escapes could not finish the reply: bad [2J thing here.')],
    ]) {
        const m = await add(name);
        await loaded(host, `machine:${m.id}/fixture-model`);
        check(await chat(host));
    }

    for (const key of ['one\u0001two', 'cl\u00e9', 'key\u20ac']) {
        const refused = await host.api('POST', '/api/machines', { address: fixture.base + '/odd', key });
        assert.equal(refused.status, 400, JSON.stringify(key));
    }
    assert.equal(host.exited, null, 'the host lives');
});

// The bytes a reply's source has sent once it is held up (nothing more for 300 ms), or as soon
// as it has sent more than `most`.
async function heldUpAfter(fixture, most) {
    for (let last = -1; ; ) {
        await new Promise((r) => setTimeout(r, 300));
        if (fixture.flooded === last || fixture.flooded > most) return fixture.flooded;
        last = fixture.flooded;
    }
}

test('a machine that streams faster than the reply is read is held back, not buffered', { timeout: 60000 }, async (t) => {
    const fixture = await failingServer(t);
    const host = await startHost(t);
    const m = (await host.api('POST', '/api/machines', { address: fixture.base + '/flood', name: 'flood' })).json.machine;
    const id = `machine:${m.id}/fixture-model`;
    await loaded(host, id);
    const api = (await host.api('POST', '/api/openai', { enabled: true })).json;
    const MOST = 96 * 1024 * 1024;
    for (const [name, url, headers, body] of [
        ['the page', host.base + '/api/chat', { 'x-session-token': host.session }, { messages }],
        ['an API client', api.url + '/chat/completions', { authorization: 'Bearer ' + api.localKey }, { model: id, messages, stream: true }],
    ]) {
        // A reader that takes the headers and then reads nothing more.
        const req = http.request(url, { method: 'POST', headers: { ...headers, 'content-type': 'application/json' } });
        req.on('error', () => {});
        const res = await new Promise((resolve) => req.on('response', resolve).end(JSON.stringify(body)));
        res.pause();
        const sent = await heldUpAfter(fixture, MOST);
        assert.ok(sent < MOST, `${name}: the machine sent ${sent} bytes of a reply no one read`);
        req.destroy();
        await until(async () => !(await host.state()).generating, 5000, 'the reply to end');
    }
    assert.equal(host.exited, null, 'the host lives');
});

test('plain http goes without the user\'s word only to loopback written as an address and to localhost', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbal-machines-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    // Nothing listens on port 9 of loopback: an accepted machine is simply unreachable, and a
    // refused one is refused before anything connects, so no traffic leaves this computer.
    const machines = new Machines({ dataDir: dir, timeoutMs: 2000 });
    const own = Object.values(os.networkInterfaces()).flat()
        .find((a) => a && !a.internal && a.family === 'IPv4');
    const cases = [
        ['http://127.0.0.1:9', true],
        ['http://127.45.6.7:9/v1', true],
        ['http://[::1]:9', true],
        ['http://localhost:9', true],
        ['http://LOCALHOST:9', true],
        ['http://studio.localhost:9', false],
        ['http://localhost.example.com:9', false],
        ['http://127.0.0.1.nip.io:9', false],
        [`http://${os.hostname()}:9`, false],
        ['http://[::2]:9', false],
        ['http://128.0.0.1:9', false],
        ...(own ? [[`http://${own.address}:9`, false]] : []),
    ];
    for (const [address, plain] of cases) {
        const reply = await machines.add({ address, key: 'k' }).then(() => 'added', (err) => err.confirm);
        assert.equal(reply, plain ? 'added' : 'unencrypted', address);
    }
    assert.equal(kindOf('https://studio.localhost'), 'host');
});

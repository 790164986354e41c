'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startHost, readEvents, tempDir, checkServerStatus } = require('./harness.inc');
const { CATALOGUE } = require('../lib/catalogue');

test('the API server switches on and off, checks its key and counts requests', async (t) => {
    const host = await startHost(t);
    const on = (await host.api('POST', '/api/openai', { enabled: true })).json;
    checkServerStatus(assert, on);
    assert.equal(on.listening, true);
    assert.equal(on.enabled, true);
    assert.equal(on.url, `http://127.0.0.1:${on.port}/v1`);
    assert.notEqual(on.port, host.port);
    assert.ok(on.localKey.length >= 32);
    assert.equal(on.requests, 0);

    const models = (auth) => fetch(on.url + '/models', { headers: auth ? { authorization: auth } : {} });
    for (const auth of [undefined, 'Bearer wrong', 'Basic ' + on.localKey, 'Bearer ' + on.localKey + 'x']) {
        const res = await models(auth);
        assert.equal(res.status, 401, String(auth));
        assert.equal(typeof (await res.json()).error.message, 'string');
    }
    assert.equal((await host.api('GET', '/api/openai')).json.requests, 0);
    const ok = await models('Bearer ' + on.localKey);
    assert.equal(ok.status, 200);
    const list = await ok.json();
    assert.equal(list.object, 'list');
    assert.ok(list.data.length > 0 && list.data.every((m) => typeof m.id === 'string'));
    assert.equal((await host.api('GET', '/api/openai')).json.requests, 1);

    const off = (await host.api('POST', '/api/openai', { enabled: false })).json;
    checkServerStatus(assert, off);
    assert.equal(off.listening, false);
    assert.equal(off.enabled, false);
    await assert.rejects(models('Bearer ' + on.localKey));
    assert.equal((await host.api('POST', '/api/openai', { enabled: 'yes' })).status, 400);
});

test('chat completions answer whole and streamed from the model asked for, loading it on request', async (t) => {
    const host = await startHost(t);
    const { url, localKey, loadOnRequest } = (await host.api('POST', '/api/openai', { enabled: true })).json;
    assert.equal(loadOnRequest, true, 'loading on request is on by default');
    const complete = (body) => fetch(url + '/chat/completions', {
        method: 'POST',
        headers: { authorization: 'Bearer ' + localKey, 'content-type': 'application/json' },
        body: JSON.stringify(body),
    });
    const messages = [{ role: 'user', content: 'What is a drafter?' }];
    const mistral = 'mistral-7b-instruct-v0.3.Q5_K_M.gguf';

    // While the demo engine answers, the list is the demo models that can answer.
    const list = await (await fetch(url + '/models', { headers: { authorization: 'Bearer ' + localKey } })).json();
    assert.deepEqual(list.data.map((m) => m.id).sort(),
        CATALOGUE.filter((m) => !m.needsKey && !m.fails).map((m) => m.id).sort());

    // An unknown id, one that needs a key and one whose load fails are all unknown; a malformed
    // body is refused before any model is looked at.
    for (const model of ['no-such-model', 'openrouter:deepseek/deepseek-r1', 'phi-3.5-mini-instruct-Q4_0.gguf']) {
        const res = await complete({ model, messages });
        assert.equal(res.status, 404, model);
        const { error } = await res.json();
        assert.equal(error.code, 'model_not_found', model);
        assert.equal(error.type, 'invalid_request_error');
        assert.equal(typeof error.message, 'string');
    }
    assert.equal((await host.state()).status, 'idle', 'nothing was loaded for them');
    const bad = await complete({ model: mistral });
    assert.equal(bad.status, 400);
    assert.equal((await bad.json()).error.param, 'messages');

    // "local", as in the shell's example request, is whatever model is loaded: none yet.
    const none = await complete({ model: 'local', messages });
    assert.equal(none.status, 409);
    assert.equal((await none.json()).error.code, 'no_model_loaded');

    // Nothing is loaded: the model asked for is, and then it answers.
    const whole = await (await complete({ model: mistral, messages })).json();
    assert.equal((await host.state()).model.id, mistral);
    assert.equal(whole.object, 'chat.completion');
    assert.equal(whole.model, mistral);
    const text = whole.choices[0].message.content;
    assert.match(text, /What is a drafter\?/);
    assert.equal(whole.usage.completion_tokens, text.split(/\s+/).length);
    assert.equal(whole.usage.prompt_tokens, 4, 'the demo engine\'s own count of "What is a drafter?"');

    const loaded = await (await complete({ model: 'local', messages })).json();
    assert.equal(loaded.model, mistral);
    assert.equal(loaded.choices[0].message.content, text);

    const res = await complete({ model: mistral, messages, stream: true });
    assert.match(res.headers.get('content-type'), /^text\/event-stream/);
    const events = await readEvents(res);
    assert.equal(events[events.length - 1], '[DONE]');
    const chunks = events.slice(0, -1);
    assert.ok(chunks.every((c) => c.object === 'chat.completion.chunk'));
    assert.equal(chunks[0].choices[0].delta.role, 'assistant');
    assert.equal(chunks[chunks.length - 1].choices[0].finish_reason, 'stop');
    assert.equal(chunks.map((c) => c.choices[0].delta.content || '').join(''), text);

    const limited = await (await complete({ model: mistral, messages, max_tokens: 3 })).json();
    assert.equal(limited.usage.completion_tokens, 3);
    assert.equal(limited.choices[0].finish_reason, 'length');
    const stopped = await (await complete({ model: mistral, messages, stop: ['drafter'] })).json();
    assert.equal(stopped.choices[0].message.content, 'This is the demo engine standing in for Mistral-7B-Instruct-v0.3.Q5_K_M.GGUF. You wrote \u201cWhat is a');
    assert.equal(stopped.choices[0].finish_reason, 'stop');

    // Another listed model loads in place of the first.
    const other = 'meta-llama/Llama-3.2-3B-Instruct';
    assert.equal((await (await complete({ model: other, messages })).json()).model, other);
    assert.equal((await host.state()).model.id, other);

    // While a reply is being written, a request for another model is refused rather than
    // cutting that reply short; one for the loaded model waits its turn.
    const running = await complete({ model: other, messages, stream: true });
    const reader = running.body.getReader();
    await reader.read();
    const busy = await complete({ model: mistral, messages });
    assert.equal(busy.status, 409);
    assert.equal((await busy.json()).error.code, 'model_busy');
    const queued = complete({ model: other, messages });
    while (!(await reader.read()).done);
    assert.equal((await queued).status, 200);
    assert.equal((await host.state()).model.id, other);

    // With loading on request off, only the loaded model answers or is listed.
    const off = (await host.api('POST', '/api/openai', { loadOnRequest: false })).json;
    assert.equal(off.loadOnRequest, false);
    assert.equal(off.listening, true, 'the server stays on');
    const refused = await complete({ model: mistral, messages });
    assert.equal(refused.status, 404);
    assert.equal((await refused.json()).error.code, 'model_not_found');
    assert.equal((await host.state()).model.id, other);
    assert.equal((await complete({ model: other, messages })).status, 200);
    const only = await (await fetch(url + '/models', { headers: { authorization: 'Bearer ' + localKey } })).json();
    assert.deepEqual(only.data.map((m) => m.id), [other]);
    assert.equal((await host.api('POST', '/api/openai', { loadOnRequest: 'no' })).status, 400);
    assert.equal((await host.api('GET', '/api/openai')).json.loadOnRequest, false);
});

test('a wrong type of any generation option, a body that is not JSON and one over the limit are refused in the OpenAI error shape', async (t) => {
    const host = await startHost(t);
    const { url, localKey } = (await host.api('POST', '/api/openai', { enabled: true })).json;
    const post = (route, body) => fetch(url + route, {
        method: 'POST',
        headers: { authorization: 'Bearer ' + localKey, 'content-type': 'application/json' },
        body: typeof body === 'string' ? body : JSON.stringify(body),
    });
    const model = 'mistral-7b-instruct-v0.3.Q5_K_M.gguf';
    const chat = { model, messages: [{ role: 'user', content: 'Hi' }] };
    const text = { model, prompt: 'Once upon a time' };
    const cases = [
        ['max_tokens', '12'], ['max_tokens', 0], ['max_tokens', 2.5], ['temperature', 'hot'], ['temperature', 3],
        ['top_p', true], ['top_p', 1.5], ['seed', 1.5], ['seed', '7'], ['stop', 5], ['stop', ['a', 2]],
        ['stop', ['a', 'b', 'c', 'd', 'e']], ['stream', 'yes'], ['model', 7], ['messages', 'Hi'], ['prompt', 42],
    ];
    for (const [param, value] of cases) {
        for (const [route, base] of [['/chat/completions', chat], ['/completions', text]]) {
            if ((param === 'messages' && base === text) || (param === 'prompt' && base === chat)) continue;
            const res = await post(route, { ...base, [param]: value });
            assert.equal(res.status, 400, `${route} ${param}=${JSON.stringify(value)}`);
            const { error } = await res.json();
            assert.equal(error.type, 'invalid_request_error');
            assert.equal(error.param, param, `${route} ${param}=${JSON.stringify(value)}`);
        }
    }
    assert.equal((await host.state()).status, 'idle', 'no refused request loaded a model');
    const garbled = await post('/chat/completions', '{"model": ');
    assert.equal(garbled.status, 400);
    assert.equal(typeof (await garbled.json()).error.message, 'string');
    const huge = await post('/completions', { ...text, prompt: 'x'.repeat(2 * 1024 * 1024) });
    assert.equal(huge.status, 413);
    assert.equal(typeof (await huge.json()).error.message, 'string');
    const nowhere = await fetch(url + '/engines', { headers: { authorization: 'Bearer ' + localKey } });
    assert.equal(nowhere.status, 404);
    assert.equal(typeof (await nowhere.json()).error.message, 'string');
});

test('the server setting and its key survive a restart', async (t) => {
    const home = tempDir(t);
    const first = await startHost(t, { home });
    const on = (await first.api('POST', '/api/openai', { enabled: true })).json;
    first.proc.stdin.end();
    await first.exit;
    const second = await startHost(t, { home });
    const api = second.handshake.api;
    assert.equal(api.listening, true);
    assert.equal(api.enabled, true);
    assert.equal(api.localKey, on.localKey);
    const res = await fetch(api.url + '/models', { headers: { authorization: 'Bearer ' + on.localKey } });
    assert.equal(res.status, 200);
    assert.equal(api.port, on.port, 'the address clients know is kept when the port is free');
});

test('a port taken meanwhile gives the server another, which the next run keeps', async (t) => {
    const home = tempDir(t);
    const first = await startHost(t, { home });
    const on = (await first.api('POST', '/api/openai', { enabled: true })).json;
    first.proc.stdin.end();
    await first.exit;
    // Another program now has the port.
    const squatter = net.createServer();
    await new Promise((resolve, reject) => {
        squatter.once('error', reject);
        squatter.listen(on.port, '127.0.0.1', resolve);
    });
    t.after(() => new Promise((resolve) => squatter.close(resolve)));
    const second = await startHost(t, { home });
    const api = second.handshake.api;
    assert.equal(api.listening, true);
    assert.equal(api.error, undefined);
    assert.notEqual(api.port, on.port);
    assert.equal(api.url, `http://127.0.0.1:${api.port}/v1`);
    const res = await fetch(api.url + '/models', { headers: { authorization: 'Bearer ' + on.localKey } });
    assert.equal(res.status, 200);
    second.proc.stdin.end();
    await second.exit;
    const third = await startHost(t, { home });
    assert.equal(third.handshake.api.port, api.port, 'the new port is the one kept');
});

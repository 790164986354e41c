'use strict';
// Real llama.cpp on the tiny random model the repository's script writes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { HOST_DIR, startHost, until, readEvents, tempDir } = require('./harness.inc');
const { writeTinyModel } = require('../../scripts/make-tiny-gguf');
const { LlamaEngine, runtimeProblem } = require('../lib/llama-engine');
const { LocalModels } = require('../lib/local-models');
const { cpuList } = require('../lib/threads');

// Two threads keep llama.cpp quick on a busy machine; the count logic has its own test below.
const THREADS = '2';
// Hosts that try llama.cpp, as a user's host does.
const REAL_ENV = { NIMBAL_LLAMA_THREADS: THREADS, NIMBAL_ENGINE: undefined };
const LOAD_MS = 60000;
// On a Node.js too old for llama.cpp these cannot run; `make test` uses the bundle's Node.js 20.
const REAL = { skip: runtimeProblem() };

// A home whose data folder holds the tiny model, a cut-off copy and a text file named .gguf.
function homeWithModels(t) {
    const home = tempDir(t);
    const models = path.join(home, 'data', 'nimbal', 'models');
    const tiny = writeTinyModel(path.join(models, 'tiny.gguf'), { ctx: 128 });
    fs.writeFileSync(path.join(models, 'cut.gguf'), fs.readFileSync(tiny).subarray(0, 300000));
    // A whole model as far as its header goes, padded (sparsely) past this computer's memory.
    fs.copyFileSync(tiny, path.join(models, 'huge.gguf'));
    fs.truncateSync(path.join(models, 'huge.gguf'), 2 * os.totalmem());
    fs.writeFileSync(path.join(models, 'notes.gguf'), 'These are my notes, not a model.\n');
    return { home, models, id: (name) => 'local:' + path.join(models, name) };
}

test('model files are listed with their metadata, and no demo entry beside them while llama.cpp runs', REAL, async (t) => {
    const { home, models, id } = homeWithModels(t);
    const extra = tempDir(t);
    writeTinyModel(path.join(extra, 'Other-Q8_0.gguf'), { name: '' });
    fs.writeFileSync(path.join(home, 'data', 'nimbal', 'settings.json'), JSON.stringify({ modelFolders: [extra, 'relative/ignored'] }));
    const host = await startHost(t, { home, env: REAL_ENV });
    const list = (await host.api('GET', '/api/models')).json.models;
    const byId = new Map(list.map((m) => [m.id, m]));
    assert.deepEqual(list.filter((m) => m.demo || m.engine !== 'llama.cpp' || m.backend !== 'local'), [], 'only real entries');
    assert.equal((await host.api('GET', '/api/info')).json.engine, 'llama.cpp');
    assert.deepEqual(byId.get(id('tiny.gguf')), {
        id: id('tiny.gguf'), name: 'Tiny Random Llama', quant: 'F32', backend: 'local',
        size: fs.statSync(path.join(models, 'tiny.gguf')).size, engine: 'llama.cpp',
        file: path.join(models, 'tiny.gguf'), architecture: 'llama', contextLength: 128,
    });
    // Without a name in the file the file name stands in, and the quantisation comes from it
    // only when the header's file type is unknown (here it says F32).
    const other = list.find((m) => m.file === path.join(extra, 'Other-Q8_0.gguf'));
    assert.equal(other.name, 'Other-Q8_0.gguf');
    assert.equal(other.quant, 'F32');
    assert.equal(byId.get(id('notes.gguf')).error, 'it is not a GGUF file');
    assert.equal((await host.state()).note, undefined, 'no note while real models can run');
});

test('a tiny model loads, generates, streams over the API server and unloads', REAL, async (t) => {
    const { home, id } = homeWithModels(t);
    const host = await startHost(t, { home, env: REAL_ENV });
    await host.api('GET', '/api/models');
    const loading = (await host.api('POST', '/api/load', { id: id('tiny.gguf'), gpuMode: 'gpu' })).json;
    assert.equal(loading.state.status, 'loading');
    assert.equal(loading.state.demo, false);
    const ready = await until(async () => {
        const s = await host.state();
        return s.status !== 'loading' && s;
    }, LOAD_MS, 'the load to end');
    assert.equal(ready.status, 'ready', JSON.stringify(ready));
    assert.deepEqual(ready.model, { id: id('tiny.gguf'), name: 'Tiny Random Llama', backend: 'local', quant: 'F32' });
    assert.equal(ready.gpuMode, 'cpu', 'this machine offloads nothing, whatever the page asked');

    // The studio stream: token events, then done with the real count.
    const res = await fetch(host.base + '/api/chat', {
        method: 'POST',
        headers: { 'x-session-token': host.session, 'content-type': 'application/json' },
        body: JSON.stringify({ messages: [{ role: 'user', content: 'Say something.' }] }),
    });
    assert.equal(res.status, 200);
    const events = await readEvents(res);
    const tokens = events.filter((e) => typeof e.token === 'string');
    const done = events[events.length - 1];
    assert.equal(done.done, true, JSON.stringify(done));
    assert.equal(done.tokens, tokens.length);
    assert.equal(done.tokens, 64, 'a reply without a limit stops at half the context');
    assert.ok(done.ms > 0);

    // The OpenAI-style server, whole and streamed, with exactly the tokens asked for.
    const api = (await host.api('POST', '/api/openai', { enabled: true })).json;
    const post = (body, key = api.localKey) => fetch(api.url + '/chat/completions', {
        method: 'POST',
        headers: { authorization: 'Bearer ' + key, 'content-type': 'application/json' },
        body: JSON.stringify(body),
    });
    const messages = [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'Hello' }];
    const model = id('tiny.gguf');
    assert.equal((await post({ model, messages }, 'wrong')).status, 401);
    const whole = await (await post({ model, messages, max_tokens: 12 })).json();
    assert.equal(whole.model, id('tiny.gguf'));
    assert.equal(whole.usage.completion_tokens, 12);
    assert.equal(whole.choices[0].finish_reason, 'length');
    assert.equal(typeof whole.choices[0].message.content, 'string');
    const streamed = await readEvents(await post({ model, messages, max_tokens: 9, stream: true }));
    assert.equal(streamed[streamed.length - 1], '[DONE]');
    const deltas = streamed.filter((e) => e.choices && typeof e.choices[0].delta.content === 'string');
    assert.equal(deltas.length, 1 + 9, 'the role chunk and one chunk per token');
    assert.equal(streamed[streamed.length - 2].choices[0].finish_reason, 'length');

    // Stop cuts a reply short and says so.
    const long = await fetch(host.base + '/api/chat', {
        method: 'POST',
        headers: { 'x-session-token': host.session, 'content-type': 'application/json' },
        body: JSON.stringify({ messages: [{ role: 'user', content: 'Go on.' }] }),
    });
    const cut = await readEvents(long, async (e, all) => {
        if (all.length === 3) assert.equal((await host.api('POST', '/api/stop', {})).json.stopped, 1);
    });
    const end = cut[cut.length - 1];
    assert.equal(end.stopped, true, JSON.stringify(end));
    assert.ok(end.tokens >= 3 && end.tokens < 64, String(end.tokens));

    const unloaded = (await host.api('POST', '/api/unload', {})).json.state;
    assert.equal(unloaded.status, 'idle');
    assert.equal(unloaded.model, undefined);
    // Without loading on request, a model that is not loaded is not there for clients.
    await host.api('POST', '/api/openai', { loadOnRequest: false });
    const refused = await post({ model, messages });
    assert.equal(refused.status, 404);
    assert.equal((await refused.json()).error.code, 'model_not_found');
    assert.equal((await host.state()).status, 'idle');
});

test('a cut-off GGUF, a text file named .gguf and a model too large for memory end in the error state; the host carries on', REAL, async (t) => {
    const { home, id } = homeWithModels(t);
    const host = await startHost(t, { home, env: REAL_ENV });
    await host.api('GET', '/api/models');
    const cases = [
        ['cut.gguf', /^Tiny Random Llama is not a usable model: it is incomplete/],
        ['notes.gguf', /^notes\.gguf is not a usable model: it is not a GGUF file\.$/],
        ['huge.gguf', /^Tiny Random Llama is too large for this computer: it needs [\d.]+ GB of memory/],
    ];
    for (const [file, message] of cases) {
        await host.api('POST', '/api/load', { id: id(file) });
        const s = await until(async () => {
            const st = await host.state();
            return st.status !== 'loading' && st;
        }, LOAD_MS, file);
        assert.equal(s.status, 'error', file);
        assert.match(s.message, message);
        assert.equal(s.model.id, id(file));
    }
    // Still answering and able to run the good model; a demo model is no longer on offer.
    await host.api('POST', '/api/load', { id: id('tiny.gguf') });
    await until(async () => (await host.state()).status === 'ready', LOAD_MS, 'the tiny model');
    const refused = await host.api('POST', '/api/load', { id: 'meta-llama/Llama-3.2-3B-Instruct' });
    assert.equal(refused.status, 404);
    const still = await host.state();
    assert.equal(still.status, 'ready');
    assert.equal(still.demo, false);
    assert.equal(host.exited, null);
});

test('without model files nothing is listed, llama.cpp is the engine and the state says how to add one', REAL, async (t) => {
    const host = await startHost(t, { env: REAL_ENV });
    assert.deepEqual((await host.api('GET', '/api/models')).json.models, []);
    assert.equal((await host.api('GET', '/api/info')).json.engine, 'llama.cpp');
    const s = await host.state();
    assert.equal(s.demo, false);
    assert.equal(s.note, `No model files were found in ${path.join(host.home, 'data', 'nimbal', 'models')}. ` +
        'Add a GGUF model file or download one from the Models tab.');
    assert.equal((await host.api('POST', '/api/load', { id: 'meta-llama/Llama-3.2-3B-Instruct' })).status, 404);
});

test('where llama.cpp cannot start, the demo engine answers and says why', REAL, async (t) => {
    // A host without its npm modules: the real engine's import fails, as a missing binary would.
    const root = tempDir(t, 'nimbal-app-');
    fs.cpSync(HOST_DIR, root, { recursive: true, filter: (src) => !/[/](test|node_modules)$/.test(src) });
    const { home, id } = homeWithModels(t);
    const host = await startHost(t, { root, home, env: { NIMBAL_ENGINE: undefined } });
    // The files are listed as this computer's; the demo models in a section of their own,
    // marked, with no size and never as this computer's.
    const list = (await host.api('GET', '/api/models')).json.models;
    const demo = list.filter((m) => m.demo);
    assert.deepEqual(list.filter((m) => !m.demo).map((m) => m.id).sort(), ['cut.gguf', 'huge.gguf', 'notes.gguf', 'tiny.gguf'].map(id));
    assert.ok(demo.length > 0);
    assert.deepEqual(demo.filter((m) => m.size !== undefined || m.backend === 'local' || m.backend === undefined), []);
    assert.equal((await host.api('GET', '/api/info')).json.engine, 'demo');
    const note = await until(async () => (await host.state()).note, 20000, 'the note');
    assert.match(note, /^Real models are off: llama\.cpp could not start on this computer \(.+\), so the demo engine answers\.$/);
    await host.api('POST', '/api/load', { id: id('tiny.gguf') });
    const failed = await until(async () => {
        const s = await host.state();
        return s.status === 'error' && s;
    }, LOAD_MS, 'the error state');
    assert.equal(failed.message, note);
    await host.api('POST', '/api/load', { id: 'meta-llama/Llama-3.2-3B-Instruct' });
    assert.equal((await until(async () => {
        const s = await host.state();
        return s.status === 'ready' && s;
    }, 10000, 'the demo model')).note, note, 'the note stays while the demo engine answers');
});

test('loading reports real progress, in order, up to ready', REAL, async (t) => {
    const dir = tempDir(t);
    const file = writeTinyModel(path.join(dir, 'data', 'models', 'tiny.gguf'), { ctx: 64 });
    const local = new LocalModels(path.join(dir, 'data'));
    const [entry] = await local.scan();
    assert.equal(entry.file, file);
    const engine = new LlamaEngine({ threads: 2 });
    t.after(() => engine.close());
    const seen = [];
    engine.on('change', () => seen.push(engine.state()));
    engine.load(entry, { gpuMode: 'auto' });
    await until(() => engine.status !== 'loading', LOAD_MS, 'the load');
    assert.equal(engine.status, 'ready', engine.message);
    const percents = seen.filter((s) => s.status === 'loading').map((s) => s.percent);
    assert.ok(percents.length > 2, JSON.stringify(percents));
    assert.equal(percents[0], 0);
    assert.ok(percents.some((p) => p > 0 && p < 100), JSON.stringify(percents));
    assert.deepEqual([...percents].sort((a, b) => a - b), percents, 'never goes back');
    const tokens = [];
    for await (const token of engine.generate([{ role: 'user', content: 'hi' }], { maxTokens: 7 })) tokens.push(token);
    assert.equal(tokens.length, 7);
});

test('real models need Node.js 20, and llama.cpp gets the cores this process may use', () => {
    assert.match(runtimeProblem('18.19.0'), /needs Node\.js 20 or newer and this host runs on Node\.js 18\.19\.0/);
    assert.equal(runtimeProblem('20.0.0'), undefined);
    assert.equal(runtimeProblem('22.3.1'), undefined);
    // The most threads the rule gives, under an affinity set here (the machine's load, which
    // lowers it, has the rule's own table in threads.test.js).
    const count = (cpus, env = {}) => Number(execFileSync('taskset', ['-c', cpus, process.execPath, '-e',
        'process.stdout.write(String(require(process.argv[1]).maxThreadCount()))', require.resolve('../lib/threads')],
    { env: { ...process.env, NIMBAL_LLAMA_THREADS: '', ...env } }).toString());
    const siblings = fs.readFileSync('/sys/devices/system/cpu/cpu0/topology/thread_siblings_list', 'utf8');
    assert.equal(count('0'), 1);
    assert.equal(count('0,1'), cpuList(siblings).includes(1) ? 1 : 2, 'two CPUs, one core when they are its hyperthreads');
    assert.equal(count('0', { NIMBAL_LLAMA_THREADS: '3' }), 3);
});

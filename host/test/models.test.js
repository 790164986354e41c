'use strict';
// Getting models: adding a file by its path, choosing the models folder, and downloads from the
// test's own loopback file server, on real llama.cpp with the tiny generated model.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startHost, until, tempDir } = require('./harness.inc');
const { writeTinyModel } = require('../../scripts/make-tiny-gguf');
const { runtimeProblem } = require('../lib/llama-engine');
const { Downloads } = require('../lib/downloads');

const REAL = { skip: runtimeProblem() };
const REAL_ENV = { NIMBAL_LLAMA_THREADS: '2', NIMBAL_ENGINE: undefined };
const LOAD_MS = 60000;

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// A loopback file server. Each file may be held after `holdAt` bytes until released, served
// without a length, or announced with a length it never sends. Requests are recorded.
async function fileServer(t, files) {
    const requests = [];
    const held = new Set();
    const server = http.createServer((req, res) => {
        const name = decodeURIComponent(req.url.split('?')[0].slice(1));
        requests.push({ name, range: req.headers.range, ifRange: req.headers['if-range'] });
        if (name === 'to-http.gguf') {
            res.writeHead(302, { location: `http://127.0.0.1:${server.address().port}/tiny.gguf` });
            return res.end();
        }
        const file = files[name];
        if (!file) {
            res.writeHead(404);
            return res.end();
        }
        const body = file.body;
        if (file.announce !== undefined) {
            res.writeHead(200, { 'content-length': file.announce });
            return res.write(body.subarray(0, 1024));
        }
        const range = /^bytes=(\d+)-$/.exec(req.headers.range || '');
        const start = range ? Number(range[1]) : 0;
        const headers = { etag: '"v1"', 'accept-ranges': 'bytes' };
        if (!file.lengthless) headers['content-length'] = body.length - start;
        if (file.linked) headers['x-linked-etag'] = `"${file.linked}"`;
        if (range) headers['content-range'] = `bytes ${start}-${body.length - 1}/${body.length}`;
        res.writeHead(range ? 206 : 200, headers);
        const rest = body.subarray(start);
        if (file.holdAt === undefined || range) return res.end(rest);
        res.write(rest.subarray(0, file.holdAt));
        const release = () => res.end(rest.subarray(file.holdAt));
        held.add(release);
        res.on('close', () => held.delete(release));
        return undefined;
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => {
        server.closeAllConnections();
        return new Promise((resolve) => server.close(resolve));
    });
    const base = `http://127.0.0.1:${server.address().port}`;
    return { base, requests, url: (name) => `${base}/${encodeURIComponent(name)}`, release: () => [...held].forEach((r) => r()) };
}

const tinyBytes = (t, options = {}) => fs.readFileSync(writeTinyModel(path.join(tempDir(t), 'tiny.gguf'), { ctx: 64, ...options }));

async function download(host, id) {
    return (await host.api('GET', '/api/downloads')).json.downloads.find((d) => d.id === id);
}

const listed = async (host) => (await host.api('GET', '/api/models')).json.models;

test('a model file is added by its path where it lies, runs, and a file that is not a readable GGUF is refused with a sentence', REAL, async (t) => {
    const host = await startHost(t, { env: REAL_ENV });
    const mine = tempDir(t);
    const tiny = writeTinyModel(path.join(mine, 'My Model.gguf'), { ctx: 64 });
    fs.writeFileSync(path.join(mine, 'notes.gguf'), 'These are my notes, not a model.\n');
    fs.writeFileSync(path.join(mine, 'cut.gguf'), fs.readFileSync(tiny).subarray(0, 300000));
    const answer = await host.api('POST', '/api/models/add', {
        paths: [tiny, path.join(mine, 'notes.gguf'), path.join(mine, 'cut.gguf'), path.join(mine, 'gone.gguf'), 'relative.gguf', mine],
    });
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual(answer.json.results, [
        { path: tiny, id: 'local:' + tiny },
        { path: path.join(mine, 'notes.gguf'), error: 'notes.gguf cannot be added: it is not a GGUF file.' },
        { path: path.join(mine, 'cut.gguf'), error: 'cut.gguf cannot be added: it is incomplete: its tensors need ' +
            /need (\d+) bytes/.exec(answer.json.results[2].error)[1] + ' bytes but the file has 300000.' },
        { path: path.join(mine, 'gone.gguf'), error: 'gone.gguf cannot be added: there is no such file.' },
        { path: 'relative.gguf', error: 'relative.gguf cannot be added: its full path is needed.' },
        { path: mine, error: `${path.basename(mine)} cannot be added: it is not a file.` },
    ]);
    // Recorded by its path, neither moved nor copied; only the good file is listed.
    const settings = JSON.parse(fs.readFileSync(path.join(host.home, 'data', 'nimbal', 'settings.json'), 'utf8'));
    assert.deepEqual(settings.modelFiles, [tiny]);
    assert.deepEqual(fs.readdirSync(path.join(host.home, 'data', 'nimbal', 'models')), []);
    assert.deepEqual((await listed(host)).map((m) => m.file), [tiny]);
    // Adding it again changes nothing.
    await host.api('POST', '/api/models/add', { paths: [tiny] });
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(host.home, 'data', 'nimbal', 'settings.json'), 'utf8')).modelFiles, [tiny]);

    await host.api('POST', '/api/load', { id: 'local:' + tiny });
    const s = await until(async () => {
        const st = await host.state();
        return st.status !== 'loading' && st;
    }, LOAD_MS, 'the load');
    assert.equal(s.status, 'ready', s.message);
    assert.equal(s.note, undefined);
});

test('the models folder is chosen in settings: downloads go there and its files are listed', REAL, async (t) => {
    const host = await startHost(t, { env: REAL_ENV });
    const defaultFolder = path.join(host.home, 'data', 'nimbal', 'models');
    assert.deepEqual((await host.api('GET', '/api/models-folder')).json, { folder: defaultFolder, defaultFolder });
    const chosen = path.join(tempDir(t), 'my models');
    const answer = await host.api('POST', '/api/models-folder', { folder: chosen });
    assert.deepEqual(answer.json, { folder: chosen, defaultFolder });
    assert.ok(fs.statSync(chosen).isDirectory(), 'made when missing');
    const notFolder = path.join(tempDir(t), 'file');
    fs.writeFileSync(notFolder, 'x');
    for (const [folder, error] of [
        ['relative', 'The models folder must be given by its full path.'],
        [notFolder, `${notFolder} cannot be the models folder: it is not a folder.`],
    ]) {
        const refused = await host.api('POST', '/api/models-folder', { folder });
        assert.equal(refused.status, 400);
        assert.equal(refused.json.error, error);
    }
    const body = tinyBytes(t);
    const files = await fileServer(t, { 'tiny.gguf': { body } });
    const started = await host.api('POST', '/api/downloads', { url: files.url('tiny.gguf') });
    assert.equal(started.status, 200, started.text);
    await until(async () => (await download(host, started.json.id)).state === 'done', 20000, 'the download');
    assert.deepEqual(fs.readFileSync(path.join(chosen, 'tiny.gguf')), body);
    assert.deepEqual((await listed(host)).map((m) => m.file), [path.join(chosen, 'tiny.gguf')]);
    assert.equal((await host.state()).note, undefined);
    // Back to the data folder's own: the file downloaded before stays where it is, no longer listed.
    assert.deepEqual((await host.api('POST', '/api/models-folder', { folder: null })).json, { folder: defaultFolder, defaultFolder });
    assert.deepEqual(await listed(host), []);
});

test('a download pauses, resumes from its partial file with a range request, and is listed only once whole', REAL, async (t) => {
    const host = await startHost(t, { env: REAL_ENV });
    const models = path.join(host.home, 'data', 'nimbal', 'models');
    const body = tinyBytes(t);
    const holdAt = 200000;
    const files = await fileServer(t, { 'Tiny-Q8_0.gguf': { body, holdAt } });
    const { json: job } = await host.api('POST', '/api/downloads', { url: files.url('Tiny-Q8_0.gguf'), sha256: sha256(body).toUpperCase() });
    assert.equal(job.state, 'running');
    assert.equal(job.name, 'Tiny-Q8_0.gguf');
    const midway = await until(async () => {
        const d = await download(host, job.id);
        return d.received === holdAt && d;
    }, 20000, 'the first part');
    assert.equal(midway.total, body.length);
    assert.equal(typeof midway.rate, 'number');
    assert.deepEqual(await listed(host), [], 'nothing half-written is listed');

    const paused = (await host.api('POST', '/api/downloads/pause', { id: job.id })).json;
    assert.equal(paused.state, 'paused');
    const partial = path.join(models, '.Tiny-Q8_0.gguf.part');
    await until(() => fs.existsSync(partial) && fs.statSync(partial).size === holdAt, 5000, 'the partial file');
    assert.deepEqual(fs.readdirSync(models), ['.Tiny-Q8_0.gguf.part']);
    assert.deepEqual(await listed(host), []);

    files.release();
    assert.equal((await host.api('POST', '/api/downloads/resume', { id: job.id })).json.state, 'running');
    const done = await until(async () => {
        const d = await download(host, job.id);
        return d.state !== 'running' && d.state !== 'verifying' && d;
    }, 20000, 'the end');
    assert.equal(done.state, 'done', done.error);
    assert.deepEqual(files.requests.map((r) => [r.range, r.ifRange]), [[undefined, undefined], [`bytes=${holdAt}-`, '"v1"']]);
    assert.deepEqual(fs.readdirSync(models), ['Tiny-Q8_0.gguf']);
    assert.deepEqual(fs.readFileSync(path.join(models, 'Tiny-Q8_0.gguf')), body);
    const [entry] = await listed(host);
    assert.equal(entry.file, path.join(models, 'Tiny-Q8_0.gguf'));
    assert.equal(entry.error, undefined);
    await host.api('POST', '/api/load', { id: entry.id });
    const s = await until(async () => {
        const st = await host.state();
        return st.status !== 'loading' && st;
    }, LOAD_MS, 'the load');
    assert.equal(s.status, 'ready', s.message);
});

test('a cancelled download leaves nothing behind', REAL, async (t) => {
    const host = await startHost(t, { env: REAL_ENV });
    const models = path.join(host.home, 'data', 'nimbal', 'models');
    const files = await fileServer(t, { 'tiny.gguf': { body: tinyBytes(t), holdAt: 100000 } });
    const { json: job } = await host.api('POST', '/api/downloads', { url: files.url('tiny.gguf') });
    await until(async () => (await download(host, job.id)).received === 100000, 20000, 'the first part');
    assert.deepEqual((await host.api('POST', '/api/downloads/cancel', { id: job.id })).json, { ok: true });
    assert.deepEqual(fs.readdirSync(models), []);
    assert.deepEqual((await host.api('GET', '/api/downloads')).json.downloads, []);
    assert.deepEqual(await listed(host), []);
});

// Each refusal in its own folder, the Downloads object driven directly so the caps can be small.
test('downloads that must not land are refused with a sentence and leave nothing in the folder', async (t) => {
    const body = tinyBytes(t);
    const files = await fileServer(t, {
        'tiny.gguf': { body },
        'notes.gguf': { body: Buffer.from('These are my notes, not a model.\n') },
        'endless.gguf': { body, lengthless: true },
        'vast.gguf': { body, announce: 10 ** 15 },
        'hub.gguf': { body, linked: 'cd'.repeat(32) },
    });
    const cases = [
        ['a wrong checksum', { url: files.url('tiny.gguf'), sha256: 'ab'.repeat(32) },
            `The downloaded file is not the one expected: its SHA-256 is ${sha256(body)}, not ${'ab'.repeat(32)}. It was deleted.`],
        ['a wrong checksum in the address', { url: files.url('tiny.gguf') + '#sha256=' + '0'.repeat(64) },
            `The downloaded file is not the one expected: its SHA-256 is ${sha256(body)}, not ${'0'.repeat(64)}. It was deleted.`],
        ['a wrong checksum from a hub', { url: files.url('hub.gguf') },
            `The downloaded file is not the one expected: its SHA-256 is ${sha256(body)}, not ${'cd'.repeat(32)}. It was deleted.`],
        ['a file that is not a model', { url: files.url('notes.gguf') },
            'The downloaded file is not a usable GGUF model (it is not a GGUF file). It was deleted.'],
        ['no length and more than the cap', { url: files.url('endless.gguf') },
            'The server did not say how large the file is and sent more than 100000 bytes, so the download stopped.'],
        ['more than the disk holds', { url: files.url('vast.gguf') }, /^There is not enough free space in .*: the file needs 1000000\.0 GB and .* is free\.$/],
        ['a redirect to plain http', { url: files.url('to-http.gguf') },
            'The server redirected to an address that is not https, so the download stopped.'],
        ['a missing file', { url: files.url('missing.gguf') }, 'The server answered 404 Not Found, so nothing was downloaded.'],
    ];
    for (const [what, request, error] of cases) {
        const folder = tempDir(t);
        const downloads = new Downloads({ folder: () => folder, unknownCap: 100000 });
        t.after(() => downloads.close());
        const { id } = downloads.start(request);
        const end = await until(() => {
            const d = downloads.list().downloads.find((x) => x.id === id);
            return d.state !== 'running' && d.state !== 'verifying' && d;
        }, 20000, what);
        assert.equal(end.state, 'failed', what);
        if (error instanceof RegExp) assert.match(end.error, error, what);
        else assert.equal(end.error, error, what);
        await downloads.dismiss(id);
        assert.deepEqual(fs.readdirSync(folder), [], what);
    }
    // Refused before anything is fetched.
    const folder = tempDir(t);
    fs.writeFileSync(path.join(folder, 'tiny.gguf'), 'mine');
    const downloads = new Downloads({ folder: () => folder });
    for (const [request, error] of [
        [{ url: 'http://example.com/x.gguf' }, 'Downloads need an https address.'],
        [{ url: 'http://localhost:1/x.gguf' }, 'Downloads need an https address.'],
        [{ url: 'ftp://127.0.0.1/x.gguf' }, 'Downloads need an https address.'],
        [{ url: 'not an address' }, 'That is not a web address.'],
        [{ url: files.url('readme.txt') }, 'The address must end with the name of a .gguf file.'],
        [{ url: files.url('x.gguf'), sha256: 'abc' }, 'A SHA-256 checksum is 64 hexadecimal digits.'],
        [{ url: files.url('tiny.gguf') }, 'tiny.gguf is already in the models folder.'],
    ]) {
        assert.throws(() => downloads.start(request), { message: error }, request.url);
    }
    assert.deepEqual(fs.readdirSync(folder), ['tiny.gguf']);
    assert.equal(fs.readFileSync(path.join(folder, 'tiny.gguf'), 'utf8'), 'mine');
    assert.deepEqual(files.requests.filter((r) => r.name === 'x.gguf' || r.name === 'readme.txt'), []);
});

'use strict';
// The local OpenAI-style API server: its own loopback port, a bearer key, and the same engine
// the studio uses. Switched on and off by POST /api/openai; the setting and the key persist in
// the data folder so clients keep working across restarts. Shared ("Let other computers use
// this server"), it listens on every address of this computer, on the same port and key.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const os = require('node:os');
const { recordTexts, JsonText } = require('./json-text');
const { sendJson, readJson, HttpError, sameSecret, isObject, guarded, requestTarget, writeInTurn, boundConnections } = require('./http-util');
const { EngineError } = require('./engine-error');
const { writeAtomically } = require('./atomic-file');

function apiError(res, status, message, type = 'invalid_request_error', code = null, param = null, headers = {}) {
    sendJson(res, status, { error: { message, type, param, code } }, headers);
}

// Shared, the server is open to the network, so what one client can hold of it is bounded: its
// connections (each a descriptor of the process that also serves the studio), and how long it
// may take to send its headers and its body.
const MAX_CONNECTIONS = 256;
const MAX_CONNECTIONS_PER_ADDRESS = 32;
const HEADERS_TIMEOUT_MS = 10000;
const REQUEST_TIMEOUT_MS = 60000;

// A refusal in the OpenAI error shape: its status, code and the body member at fault.
class ApiError extends Error {
    constructor(status, message, { code = null, param = null, type = status >= 500 ? 'server_error' : 'invalid_request_error' } = {}) {
        super(message);
        this.status = status;
        this.code = code;
        this.param = param;
        this.type = type;
    }
}

const invalid = (param, message) => new ApiError(400, message, { code: 'invalid_value', param });
const notFound = (id, why = 'does not exist') => new ApiError(404,
    `The model ${JSON.stringify(id)} ${why}. GET /v1/models lists the models that can answer.`,
    { code: 'model_not_found', param: 'model' });

// The generation options of a request body, checked: what a client sends with the wrong type
// is refused rather than quietly ignored.
function samplingOf(body) {
    const out = {};
    const limit = body.max_tokens ?? body.max_completion_tokens;
    if (limit !== undefined) {
        if (!Number.isSafeInteger(limit) || limit < 1) throw invalid('max_tokens', '"max_tokens" must be a whole number of at least 1.');
        out.maxTokens = limit;
    }
    const number = (name, key, lo, hi) => {
        const v = body[name];
        if (v === undefined || v === null) return;
        if (typeof v !== 'number' || !Number.isFinite(v) || v < lo || v > hi) {
            throw invalid(name, `"${name}" must be a number from ${lo} to ${hi}.`);
        }
        out[key] = v;
    };
    number('temperature', 'temperature', 0, 2);
    number('top_p', 'topP', 0, 1);
    if (body.seed !== undefined && body.seed !== null) {
        if (!Number.isSafeInteger(body.seed)) throw invalid('seed', '"seed" must be a whole number.');
        out.seed = body.seed;
    }
    if (body.stop !== undefined && body.stop !== null) {
        const stop = typeof body.stop === 'string' ? [body.stop] : body.stop;
        if (!Array.isArray(stop) || stop.length > 4 || !stop.every((x) => typeof x === 'string' && x !== '')) {
            throw invalid('stop', '"stop" must be a text or a list of up to 4 texts.');
        }
        out.stop = stop;
    }
    if (body.n !== undefined && body.n !== null && body.n !== 1) throw invalid('n', 'Only one choice ("n": 1) is written.');
    if (body.stream !== undefined && body.stream !== null && typeof body.stream !== 'boolean') {
        throw invalid('stream', '"stream" must be true or false.');
    }
    return out;
}

function messagesOf(body) {
    const ok = Array.isArray(body.messages) && body.messages.every((m) => isObject(m) && typeof m.role === 'string' &&
        (m.content === undefined || m.content === null || typeof m.content === 'string' || Array.isArray(m.content)));
    if (!ok) throw invalid('messages', '"messages" must be an array of messages, each with a "role" and a "content".');
    return body.messages;
}

function promptOf(body) {
    const p = Array.isArray(body.prompt) && body.prompt.length === 1 ? body.prompt[0] : body.prompt;
    if (typeof p !== 'string') throw invalid('prompt', '"prompt" must be one text.');
    return p;
}

class OpenAIServer {
    // `headersTimeoutMs`: how long a connection may take to send its first request's headers.
    constructor({ engine, dataDir, log = () => {}, onChange = () => {}, headersTimeoutMs = HEADERS_TIMEOUT_MS }) {
        this.engine = engine;
        this.headersTimeoutMs = headersTimeoutMs;
        this.log = log;
        this.onChange = onChange;
        this.file = dataDir ? path.join(dataDir, 'api-server.json') : undefined;
        this.server = undefined;
        this.port = undefined;
        this.lastPort = undefined;
        this.requests = 0;
        this.error = undefined;
        const saved = this.readSettings();
        this.enabled = saved.enabled === true;
        // Whether a request naming a model that is not loaded loads it (else it is refused).
        this.loadOnRequest = saved.loadOnRequest !== false;
        this.shared = saved.shared === true;
        this.localKey = typeof saved.localKey === 'string' && saved.localKey.length >= 32
            ? saved.localKey
            : 'nb-' + crypto.randomBytes(24).toString('base64url');
        if (Number.isInteger(saved.port) && saved.port > 0 && saved.port < 65536) this.lastPort = saved.port;
        // Switching on, off, shared and back is done one change at a time: two changes at once
        // must never leave a second listener behind, still open, that nothing closes any more.
        this.changes = Promise.resolve();
    }

    serially(work) {
        const run = this.changes.then(work);
        this.changes = run.catch(() => {});
        return run;
    }

    readSettings() {
        if (!this.file) return {};
        try {
            const value = JSON.parse(fs.readFileSync(this.file, 'utf8'));
            return isObject(value) ? value : {};
        } catch {
            return {};
        }
    }

    async writeSettings() {
        if (!this.file) return;
        try {
            const body = JSON.stringify({ enabled: this.enabled, localKey: this.localKey, port: this.lastPort,
                                          loadOnRequest: this.loadOnRequest, shared: this.shared });
            await writeAtomically(this.file, body);
        } catch (err) {
            this.log('could not save the API server settings: ' + err.message);
        }
    }

    status() {
        const s = { listening: this.port !== undefined, enabled: this.enabled, requests: this.requests,
                    localKey: this.localKey, loadOnRequest: this.loadOnRequest, shared: this.shared };
        if (this.port !== undefined) {
            s.port = this.port;
            s.url = `http://127.0.0.1:${this.port}/v1`;
            const lan = this.shared ? networkAddress() : undefined;
            if (lan !== undefined) s.networkAddress = `http://${lan}:${this.port}/v1`;
        }
        if (this.error !== undefined) s.error = this.error;
        return s;
    }

    start() {
        return this.serially(async () => {
            // A key made just now is kept at once, so clients given it keep working after a restart.
            await this.writeSettings();
            await this.listen();
            return this.status();
        });
    }

    setEnabled(on) {
        return this.serially(() => this.switchEnabled(on));
    }

    async switchEnabled(on) {
        if (on === this.enabled && (on ? this.port !== undefined : this.server === undefined)) {
            return this.status();
        }
        this.enabled = on;
        if (on) await this.listen();
        else await this.stopListening();
        await this.writeSettings();
        this.onChange();
        return this.status();
    }

    setLoadOnRequest(on) {
        return this.serially(() => this.switchLoadOnRequest(on));
    }

    async switchLoadOnRequest(on) {
        if (on === this.loadOnRequest) return this.status();
        this.loadOnRequest = on;
        await this.writeSettings();
        this.onChange();
        return this.status();
    }

    // Shared or not; a listening server moves to its new addresses on the same port. The key
    // every request needs is made with the settings, so there always is one to share.
    setShared(on) {
        return this.serially(() => this.switchShared(on));
    }

    async switchShared(on) {
        if (on === this.shared) return this.status();
        this.shared = on;
        if (this.server) {
            await this.stopListening();
            await this.listen();
        }
        await this.writeSettings();
        this.onChange();
        return this.status();
    }

    listenOn(port) {
        return new Promise((resolve, reject) => {
            const server = http.createServer(guarded((req, res) => this.handle(req, res), {
                log: (line) => this.log('API server: ' + line),
                reply: (res, status, message) => apiError(res, status, message,
                    status >= 500 ? 'server_error' : 'invalid_request_error'),
            }));
            boundConnections(server, {
                maxConnections: MAX_CONNECTIONS,
                perAddress: MAX_CONNECTIONS_PER_ADDRESS,
                headersTimeoutMs: this.headersTimeoutMs,
                requestTimeoutMs: REQUEST_TIMEOUT_MS,
            });
            server.once('error', reject);
            server.listen(port, this.shared ? '0.0.0.0' : '127.0.0.1', () => {
                server.removeListener('error', reject);
                // Later failures (out of descriptors while accepting, say) are logged, not fatal.
                server.on('error', (err) => this.log('API server: ' + err.message));
                resolve(server);
            });
        });
    }

    async listen() {
        if (this.server || !this.enabled) return;
        this.error = undefined;
        try {
            // Keep the address clients know when that port is still free.
            let server;
            try {
                server = await this.listenOn(this.lastPort || 0);
            } catch (err) {
                if (!this.lastPort || err.code !== 'EADDRINUSE') throw err;
                server = await this.listenOn(0);
            }
            this.server = server;
            this.port = server.address().port;
            // A fallback port is the address clients know from now on: remember it.
            const moved = this.lastPort !== this.port;
            this.lastPort = this.port;
            if (moved) await this.writeSettings();
            this.log(`API server listening on ${this.shared ? 'every address (shared with other computers)' : '127.0.0.1'}:${this.port}`);
        } catch (err) {
            this.error = 'The API server could not start: ' + err.message;
            this.log(this.error);
        }
    }

    close() {
        return this.serially(() => this.stopListening());
    }

    // Closes the socket itself and every connection on it, not only the setting.
    stopListening() {
        const server = this.server;
        this.server = undefined;
        this.port = undefined;
        this.error = undefined;
        if (!server) return Promise.resolve();
        return new Promise((resolve) => {
            server.close(() => resolve());
            server.closeAllConnections();
        });
    }

    authorized(req) {
        const header = req.headers.authorization || '';
        const match = /^Bearer\s+(.+)$/i.exec(header);
        return match !== null && sameSecret(match[1].trim(), this.localKey);
    }

    async handle(req, res) {
        if (!this.authorized(req)) {
            // The connection ends with the refusal: a client without the key may not go on
            // sending a body that is only read to be dropped, or hold the socket for more tries.
            return apiError(res, 401, 'Missing or wrong API key. Send the key shown in the Server tab as a bearer token.',
                'invalid_request_error', 'invalid_api_key', null, { connection: 'close' });
        }
        this.requests++;
        this.onChange();
        try {
            // A model's id holds slashes, which clients send encoded: it is read from the raw path.
            const one = /^\/v1\/models\/([^/?]+)(?:\?|$)/.exec(req.url);
            if (one && req.method === 'GET') return await this.showModel(res, decodedId(one[1]));
            const { path: p } = requestTarget(req.url);
            if (p === '/v1/models' && req.method === 'GET') return await this.listModels(res);
            if (p === '/v1/chat/completions' && req.method === 'POST') return await this.reply(req, res, CHAT);
            if (p === '/v1/completions' && req.method === 'POST') return await this.reply(req, res, TEXT);
            return apiError(res, 404, `No route ${req.method} ${p}.`, 'invalid_request_error', 'unknown_url');
        } catch (err) {
            if (err instanceof ApiError) return apiError(res, err.status, err.message, err.type, err.code, err.param);
            if (err instanceof HttpError) return apiError(res, err.status, err.message);
            if (err instanceof EngineError) {
                return apiError(res, err.status, err.message, err.status >= 500 ? 'server_error' : 'invalid_request_error', err.code);
            }
            this.log('API server request failed: ' + err.stack);
            return apiError(res, 500, 'The request failed.', 'server_error');
        }
    }

    // The models that can answer now: with loading on request, every one the engine can run;
    // without it, only the one loaded.
    async answerable() {
        const models = await this.engine.answerable();
        if (this.loadOnRequest) return models;
        const s = this.engine.state();
        return models.filter((m) => s.status === 'ready' && s.model && s.model.id === m.id);
    }

    async listModels(res) {
        const created = Math.floor(Date.now() / 1000);
        const data = (await this.answerable()).map((m) => modelRecord(m, created));
        // Ten thousand models make a long answer: it is encoded in slices.
        sendJson(res, 200, new JsonText(`{"object":"list","data":[${(await recordTexts(data)).join(',')}]}`));
    }

    async showModel(res, id) {
        const m = (await this.answerable()).find((x) => x.id === id);
        if (!m) throw notFound(id);
        sendJson(res, 200, modelRecord(m, Math.floor(Date.now() / 1000)));
    }

    // Makes `id` the loaded model, loading it when asked to and the engine is free, and answers
    // the id. "local" (the shell's example request) stands for the model loaded, whichever it is.
    async useModel(id, signal) {
        if (typeof id !== 'string' || id === '') throw invalid('model', '"model" must be a model id.');
        if (id === LOADED) {
            let s = this.engine.state();
            if (s.status === 'loading' && s.model) s = await this.loadEnd(s.model.id, signal);
            if (s.status !== 'ready' || !s.model) {
                throw new ApiError(409, 'No model is loaded. Load one in the studio, or name one of GET /v1/models.',
                    { code: 'no_model_loaded', param: 'model' });
            }
            return s.model.id;
        }
        const models = await this.engine.answerable();
        if (!models.some((m) => m.id === id)) throw notFound(id);
        let s = this.engine.state();
        const mine = () => s.model !== undefined && s.model.id === id;
        if (mine() && s.status === 'loading') s = await this.loadEnd(id, signal);
        if (mine() && s.status === 'ready') return id;
        if (!this.loadOnRequest) throw notFound(id, 'is not loaded (loading models on request is off)');
        if (s.generating || s.status === 'loading') {
            throw new ApiError(409, `The engine is busy with ${s.model ? JSON.stringify(s.model.id) : 'another model'}; ` +
                'try again when it is done.', { code: 'model_busy', param: 'model' });
        }
        this.log(`API server: loading ${id} for a request`);
        this.engine.load(id);
        s = await this.loadEnd(id, signal);
        if (!mine()) throw new ApiError(409, 'Another model was loaded meanwhile.', { code: 'model_switched', param: 'model' });
        if (s.status !== 'ready') {
            throw new ApiError(500, `The model ${JSON.stringify(id)} could not load: ${s.message || s.status}`,
                { code: 'model_load_failed', param: 'model' });
        }
        return id;
    }

    // The engine's state once loading `id` is over (or another model took its place).
    loadEnd(id, signal) {
        return new Promise((resolve, reject) => {
            const check = () => {
                const s = this.engine.state();
                if (s.status === 'loading' && s.model && s.model.id === id) return;
                done();
                resolve(s);
            };
            const gone = () => {
                done();
                reject(new ApiError(499, 'The client went away.'));
            };
            const done = () => {
                this.engine.removeListener('change', check);
                signal.removeEventListener('abort', gone);
            };
            this.engine.on('change', check);
            signal.addEventListener('abort', gone, { once: true });
            check();
        });
    }

    async reply(req, res, kind) {
        const body = await readJson(req);
        if (!isObject(body)) throw invalid(null, 'The request body must be a JSON object.');
        const input = kind.input(body);
        const sampling = samplingOf(body);
        const streamUsage = isObject(body.stream_options) && body.stream_options.include_usage === true;
        const ctl = new AbortController();
        res.on('close', () => ctl.abort());
        const model = await this.useModel(body.model, ctl.signal);
        const id = kind.prefix + crypto.randomBytes(12).toString('hex');
        const created = Math.floor(Date.now() / 1000);
        // An engine that cannot count here (a model on another machine) tells the count it was
        // given once the reply is over.
        let promptTokens = kind.count(this.engine, input);
        const onUsage = (u) => {
            if (Number.isSafeInteger(u.prompt_tokens)) promptTokens = u.prompt_tokens;
        };
        const stream = kind.run(this.engine, input, { ...sampling, signal: ctl.signal, onUsage });
        const usage = (n) => ({ prompt_tokens: promptTokens ?? 0, completion_tokens: n, total_tokens: (promptTokens ?? 0) + n });
        const finish = (n) => (sampling.maxTokens !== undefined && n >= sampling.maxTokens ? 'length' : 'stop');
        if (body.stream === true) {
            let began = false;
            let count = 0;
            const send = (value) => writeInTurn(res, 'data: ' + JSON.stringify({ id, object: kind.chunkObject, created, model, ...value }) + '\n\n');
            const begin = () => {
                if (began) return;
                res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
                if (kind.first) send({ choices: [kind.piece(kind.first, null)] });
                began = true;
            };
            try {
                for await (const token of stream) {
                    begin();
                    count++;
                    await send({ choices: [kind.piece(token, null)] });
                }
            } catch (err) {
                if (!began) throw err;
                if (err instanceof EngineError && err.code !== 'stopped') {
                    res.write('data: ' + JSON.stringify({ error: { message: err.message, type: 'server_error', param: null, code: err.code } }) + '\n\n');
                }
                return res.end();
            }
            begin();
            send({ choices: [kind.piece(kind.last, finish(count))] });
            if (streamUsage) send({ choices: [], usage: usage(count) });
            res.end('data: [DONE]\n\n');
            return undefined;
        }
        let text = '';
        let n = 0;
        for await (const token of stream) {
            text += token;
            n++;
        }
        sendJson(res, 200, {
            id, object: kind.object, created, model,
            choices: [kind.whole(text, finish(n))],
            usage: usage(n),
        });
        return undefined;
    }
}

const LOADED = 'local';

// The IPv4 address another computer on the network would reach this one by, if there is one.
function networkAddress(interfaces = os.networkInterfaces()) {
    for (const list of Object.values(interfaces)) {
        for (const a of list || []) {
            if ((a.family === 'IPv4' || a.family === 4) && !a.internal && !a.address.startsWith('169.254.')) return a.address;
        }
    }
    return undefined;
}

// What differs between chat completions and plain completions.
const CHAT = {
    prefix: 'chatcmpl-',
    object: 'chat.completion',
    chunkObject: 'chat.completion.chunk',
    input: messagesOf,
    count: (engine, messages) => engine.promptTokens(messages),
    run: (engine, messages, options) => engine.generate(messages, options),
    first: { role: 'assistant', content: '' },
    last: {},
    piece: (delta, finish) => ({ index: 0, delta: typeof delta === 'string' ? { content: delta } : delta, finish_reason: finish }),
    whole: (text, finish) => ({ index: 0, message: { role: 'assistant', content: text.trimStart() }, finish_reason: finish }),
};

const TEXT = {
    prefix: 'cmpl-',
    object: 'text_completion',
    chunkObject: 'text_completion',
    input: promptOf,
    count: (engine, prompt) => engine.countTokens(prompt),
    run: (engine, prompt, options) => engine.complete(prompt, options),
    first: undefined,
    last: '',
    piece: (text, finish) => ({ index: 0, text, logprobs: null, finish_reason: finish }),
    whole: (text, finish) => ({ index: 0, text, logprobs: null, finish_reason: finish }),
};

function decodedId(raw) {
    try {
        return decodeURIComponent(raw);
    } catch {
        throw invalid('model', 'Bad model id in the address.');
    }
}

function modelRecord(m, created) {
    return { id: m.id, object: 'model', created, owned_by: m.backend === 'remote' ? 'openrouter' : 'nimbal' };
}

module.exports = { OpenAIServer };

'use strict';
// The studio's HTTP server: the page, its assets and the /api table, all behind the session.
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { sendJson, readJson, HttpError, sameSecret, isObject, guarded, requestTarget, writeInTurn } = require('./http-util');
const { EngineError } = require('./engine');
const { EventStream, DEFAULT_HEARTBEAT_MS } = require('./event-stream');
const { recordTexts, JsonText } = require('./json-text');
const { ListVersion, matchesTag } = require('./list-version');

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.json': 'application/json; charset=utf-8',
    '.svg': 'image/svg+xml',
    '.png': 'image/png',
    '.ico': 'image/x-icon',
    '.woff2': 'font/woff2',
    '.txt': 'text/plain; charset=utf-8',
};

// What clients can hold of the studio's loopback port, the session token or not (another program
// or user of this computer may connect): every client here comes from 127.0.0.1, so the limit per
// address is the one that counts, well above the page's event stream and handful of parallel
// requests together with the shell's own client. A connection has 10 s to send its headers.
const CONNECTION_LIMITS = {
    maxConnections: 256,
    perAddress: 64,
    headersTimeoutMs: 10000,
    requestTimeoutMs: 60000,
};

const MAX_DOCUMENT = 256 * 1024;
const MAX_DOCUMENTS = 16;

function unauthorized(res, message) {
    sendJson(res, 401, { error: message });
}

class StudioServer {
    constructor({ engine, api, store, session, publicDir, info = {}, local, downloads, machines, log = () => {}, heartbeatMs = DEFAULT_HEARTBEAT_MS, onEventsOpened = () => {} }) {
        this.onEventsOpened = onEventsOpened;
        this.engine = engine;
        this.machines = machines;
        this.local = local;
        this.downloads = downloads;
        this.store = store;
        this.api = api;
        this.session = session;
        this.publicDir = fs.realpathSync(publicDir);
        this.page = fs.realpathSync(path.join(this.publicDir, 'index.html'));
        this.info = info;
        this.log = log;
        this.modelsVersion = new ListVersion();
        this.routes = {
            'GET /api/state': () => this.engine.state(),
            'GET /api/models': (body, req, res) => this.modelList(req, res),
            'GET /api/openai': () => this.api.status(),
            'POST /api/openai': (body) => this.setServer(body),
            'POST /api/load': (body) => this.load(body),
            'POST /api/unload': () => ({ ok: true, state: this.engine.unload() }),
            'POST /api/drafters': (body) => this.drafters(body),
            'POST /api/stop': () => this.engine.stop(),
            'POST /api/documents': (body) => this.documents(body),
            'GET /api/info': () => this.infoRecord(),
            'GET /api/chats': () => this.store.listChats(),
            'GET /api/page-prefs': () => this.store.prefs(),
            'POST /api/page-prefs': (body) => this.store.setPrefs(body),
        };
        if (local) {
            Object.assign(this.routes, {
                'POST /api/models/add': (body) => this.local.add(body.paths),
                'GET /api/models-folder': () => this.local.folderRecord(),
                'POST /api/models-folder': (body) => this.local.setModelsFolder(body.folder ?? null),
            });
        }
        if (downloads) {
            const id = (body) => {
                if (typeof body.id !== 'string') throw new HttpError(400, '"id" must be a download id.');
                return body.id;
            };
            Object.assign(this.routes, {
                'GET /api/downloads': () => this.downloads.list(),
                'POST /api/downloads': (body) => this.downloads.start({ url: body.url, sha256: body.sha256 }),
                'POST /api/downloads/pause': (body) => this.downloads.pause(id(body)),
                'POST /api/downloads/resume': (body) => this.downloads.resume(id(body)),
                'POST /api/downloads/cancel': (body) => this.downloads.cancel(id(body)),
                'POST /api/downloads/dismiss': (body) => this.downloads.dismiss(id(body)),
            });
            // Progress moves the downloads only; a file put in place is a new model as well.
            downloads.on('change', () => this.events.changed(['downloads']));
            downloads.on('model-file', () => this.events.changed(['models']));
        }
        if (machines) {
            Object.assign(this.routes, {
                'GET /api/machines': () => this.machines.list(),
                'POST /api/machines': (body) => this.machines.add(body),
                'POST /api/machines/remove': (body) => this.machines.remove(body),
                'POST /api/machines/update': (body) => this.machines.update(body),
                'POST /api/machines/check': () => this.machines.check(),
            });
            machines.on('change', () => this.changed());
        }
        this.events = new EventStream({
            sources: {
                engine: () => this.engineEvent(),
                drafters: () => this.engine.state().drafters,
                server: () => this.api.status(),
                ...(downloads ? { downloads: () => this.downloads.list() } : {}),
                ...(machines ? { machines: () => this.machines.list() } : {}),
                // Last: the page takes the model list as the end of the opening values.
                models: () => this.engine.models(),
            },
            lists: { models: { items: 'models', key: 'id', delta: 'models-delta' } },
            heartbeatMs,
            log,
        });
        // An engine that announces its changes is heard at once; every action below is followed
        // by a look as well, for changes that come without a notice. The engine's state changes
        // leave the model list alone (a scan of the folders is not repeated for each step of a
        // load); the engine says when its list may have changed.
        if (typeof engine.on === 'function') {
            const state = Object.keys(this.events.sources).filter((kind) => kind !== 'models');
            engine.on('change', () => this.events.changed(state));
            engine.on('models', () => this.events.changed(['models']));
        }
    }

    // Something may have changed: the event kinds given, or any.
    changed(kinds) {
        this.events.changed(kinds);
    }

    // The product and the engine that really answers ('llama.cpp', or 'demo' where it cannot run).
    async infoRecord() {
        const info = { ...this.info };
        if (typeof this.engine.engineName === 'function') info.engine = await this.engine.engineName();
        return info;
    }

    // The engine state without its drafters, which travel as their own event so that download
    // progress does not resend the rest.
    engineEvent() {
        const { drafters, ...rest } = this.engine.state();
        return rest;
    }

    close() {
        this.events.close();
    }

    handler() {
        return guarded((req, res) => this.handle(req, res), { log: this.log });
    }

    async handle(req, res) {
        // Every rule below sees the one decoded, normalised path.
        const { path: p, query } = requestTarget(req.url);
        if (p === '/api' || p.startsWith('/api/')) {
            if (!sameSecret(req.headers['x-session-token'], this.session)) {
                return unauthorized(res, 'This request needs the session token in x-session-token.');
            }
            return this.api_(req, res, p);
        }
        return this.file(req, res, p === '/' ? '/index.html' : p, query);
    }

    async api_(req, res, p) {
        if (p === '/api/chat') {
            if (req.method !== 'POST') return sendJson(res, 405, { error: 'Use POST.' });
            return this.chat(req, res);
        }
        if (p === '/api/events') {
            if (req.method !== 'GET') return sendJson(res, 405, { error: 'Use GET.' });
            this.events.attach(req, res);
            // The page has its files and, once this look is sent, its first values. What is done
            // then is not this reply's: a failure there must not cut the stream.
            this.events.idle().then(() => this.onEventsOpened()).catch((err) => this.log('after the event stream opened: ' + err.message));
            return undefined;
        }
        const chat = /^\/api\/chats\/([^/]+)$/.exec(p);
        if (chat) return this.chatRoute(req, res, chat[1]);
        const route = this.routes[`${req.method} ${p}`];
        if (!route) {
            const known = Object.keys(this.routes).some((k) => k.endsWith(' ' + p));
            return sendJson(res, known ? 405 : 404, { error: `No route ${req.method} ${p}.` });
        }
        try {
            const body = req.method === 'POST' ? await readJson(req) : undefined;
            if (req.method === 'POST' && !isObject(body)) throw new HttpError(400, 'The body must be a JSON object.');
            const value = await route(body, req, res);
            // A route that answered itself (a conditional read) has nothing more to send.
            if (!res.headersSent) sendJson(res, 200, value);
            if (req.method === 'POST') this.changed();
        } catch (err) {
            if (req.method === 'POST') this.changed();
            if (err instanceof HttpError || err instanceof EngineError) {
                return sendJson(res, err.status, { ok: false, error: err.message, ...(err.confirm ? { confirm: err.confirm } : {}) });
            }
            throw err;
        }
    }

    async chatRoute(req, res, id) {
        try {
            if (req.method === 'GET') return sendJson(res, 200, await this.store.readChat(id));
            if (req.method === 'PUT') return sendJson(res, 200, await this.store.saveChat(id, await readJson(req)));
            if (req.method === 'DELETE') return sendJson(res, 200, await this.store.deleteChat(id));
            return sendJson(res, 405, { error: 'Use GET, PUT or DELETE.' });
        } catch (err) {
            if (err instanceof HttpError) return sendJson(res, err.status, { ok: false, error: err.message });
            throw err;
        }
    }

    // Any of the settings "enabled", "loadOnRequest" and "shared".
    async setServer(body) {
        for (const key of ['enabled', 'loadOnRequest', 'shared']) {
            if (body[key] !== undefined && typeof body[key] !== 'boolean') throw new HttpError(400, `"${key}" must be true or false.`);
        }
        if (body.enabled === undefined && body.loadOnRequest === undefined && body.shared === undefined) {
            throw new HttpError(400, '"enabled" must be true or false.');
        }
        if (body.loadOnRequest !== undefined) await this.api.setLoadOnRequest(body.loadOnRequest);
        if (body.shared !== undefined) await this.api.setShared(body.shared);
        return body.enabled === undefined ? this.api.status() : this.api.setEnabled(body.enabled);
    }

    // The model list with its version as the ETag; 304 to a reader that names that version.
    // Ten thousand files make a long answer: it is encoded in slices, and joined once per version.
    // A reader of the list has no later change to hear, unlike the event stream: it gets the list
    // as llama.cpp decides it.
    async modelList(req, res) {
        await this.engine.start();
        const texts = await recordTexts((await this.engine.models()).models);
        const { tag, text } = this.modelsVersion.of('models', texts);
        if (matchesTag(req.headers['if-none-match'], tag)) {
            res.writeHead(304, { etag: tag, 'cache-control': 'no-store' });
            res.end();
            return undefined;
        }
        sendJson(res, 200, new JsonText(text), { etag: tag });
        return undefined;
    }

    async load(body) {
        if (typeof body.id !== 'string' || body.id === '') throw new HttpError(400, '"id" must be a model id.');
        if (body.gpuMode !== undefined && body.gpuMode !== null && typeof body.gpuMode !== 'string') {
            throw new HttpError(400, '"gpuMode" must be a string.');
        }
        // Which engine answers an id is known once llama.cpp has been tried.
        await this.engine.start();
        const state = this.engine.load(body.id, { gpuMode: body.gpuMode ?? undefined });
        return { ok: true, state };
    }

    drafters(body) {
        if (typeof body.id !== 'string' || body.id === '') throw new HttpError(400, '"id" must be a model id.');
        return this.engine.startDrafters(body.id);
    }

    // Reads documents the user picked through the native file panel, so the page can attach them.
    async documents(body) {
        if (!Array.isArray(body.paths) || body.paths.some((p) => typeof p !== 'string')) {
            throw new HttpError(400, '"paths" must be an array of file paths.');
        }
        if (body.paths.length > MAX_DOCUMENTS) throw new HttpError(400, `Attach at most ${MAX_DOCUMENTS} documents at once.`);
        const documents = [];
        for (const file of body.paths) {
            const doc = { path: file, name: path.basename(file) };
            try {
                if (!path.isAbsolute(file)) throw new Error('not an absolute path');
                const stat = await fsp.stat(file);
                if (!stat.isFile()) throw new Error('not a file');
                doc.size = stat.size;
                const handle = await fsp.open(file, 'r');
                try {
                    const buf = Buffer.alloc(Math.min(stat.size, MAX_DOCUMENT));
                    const { bytesRead } = await handle.read(buf, 0, buf.length, 0);
                    const slice = buf.subarray(0, bytesRead);
                    if (slice.includes(0)) throw new Error('not a text file');
                    doc.text = slice.toString('utf8');
                    doc.truncated = stat.size > MAX_DOCUMENT;
                } finally {
                    await handle.close();
                }
            } catch (err) {
                doc.error = err.message;
            }
            documents.push(doc);
        }
        return { documents };
    }

    // Streams a reply as server-sent events: {"token"} per token, then {"done"} or {"error"}.
    async chat(req, res) {
        let body;
        try {
            body = await readJson(req);
            if (!isObject(body) || !Array.isArray(body.messages)) {
                throw new HttpError(400, '"messages" must be an array.');
            }
        } catch (err) {
            if (err instanceof HttpError) return sendJson(res, err.status, { ok: false, error: err.message });
            throw err;
        }
        const ctl = new AbortController();
        res.on('close', () => ctl.abort());
        const started = Date.now();
        let began = false;
        let count = 0;
        const send = (value) => writeInTurn(res, 'data: ' + JSON.stringify(value) + '\n\n');
        const begin = () => {
            if (began) return;
            began = true;
            res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-store' });
        };
        try {
            for await (const token of this.engine.generate(body.messages, { signal: ctl.signal })) {
                begin();
                count++;
                await send({ token });
            }
            begin();
            send({ done: true, tokens: count, ms: Date.now() - started });
        } catch (err) {
            if (!(err instanceof EngineError)) throw err;
            if (!began && err.code !== 'stopped') return sendJson(res, err.status, { ok: false, error: err.message });
            begin();
            if (err.code === 'stopped') send({ done: true, stopped: true, tokens: count, ms: Date.now() - started });
            else send({ error: err.message });
        }
        res.end();
        return undefined;
    }

    // Serves a file of public/ by its decoded path. The page is gated by what is served, not by
    // how it was named, so no other spelling or link reaches it without the session.
    async file(req, res, urlPath, query) {
        const target = path.join(this.publicDir, urlPath);
        let real;
        try {
            real = await fsp.realpath(target);
        } catch {
            real = undefined;
        }
        const page = real === this.page;
        if (page && !sameSecret(query.get('session'), this.session)) {
            return unauthorized(res, 'This page needs its session. Open the address the host printed.');
        }
        if (req.method !== 'GET' && req.method !== 'HEAD') return sendJson(res, 405, { error: 'Use GET.' });
        // Links out of public/ are refused as well as dot-dot paths; folders are never listed.
        if (real === undefined || !real.startsWith(this.publicDir + path.sep)) return sendJson(res, 404, { error: 'Not found.' });
        // The page's address holds the session: no cache may keep a record of it.
        const cacheControl = page ? 'no-store' : 'no-cache';
        let stat;
        try {
            stat = await fsp.stat(real);
        } catch {
            return sendJson(res, 404, { error: 'Not found.' });
        }
        if (!stat.isFile()) return sendJson(res, 404, { error: 'Not found.' });
        res.writeHead(200, {
            'content-type': TYPES[path.extname(real).toLowerCase()] || 'application/octet-stream',
            'content-length': stat.size,
            'cache-control': cacheControl,
            'x-content-type-options': 'nosniff',
        });
        if (req.method === 'HEAD') return res.end();
        // The file may go between the look above and the read: the reply is cut, the host lives.
        const stream = fs.createReadStream(real);
        stream.on('error', (err) => {
            this.log(`could not read ${real}: ${err.message}`);
            res.destroy();
        });
        stream.pipe(res);
        return undefined;
    }
}

module.exports = { StudioServer, CONNECTION_LIMITS };

'use strict';
// The local OpenAI-style API server: its own loopback port, a bearer key, and the same engine
// the studio uses. Switched on and off by POST /api/openai; the setting and the key persist in
// the data folder so clients keep working across restarts.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { sendJson, readJson, HttpError, sameSecret, isObject, guarded, requestTarget } = require('./http-util');
const { EngineError } = require('./engine');
const { writeAtomically } = require('./atomic-file');

function apiError(res, status, message, type = 'invalid_request_error', code = null) {
    sendJson(res, status, { error: { message, type, code } });
}

class OpenAIServer {
    constructor({ engine, dataDir, log = () => {}, onChange = () => {} }) {
        this.engine = engine;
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
        this.localKey = typeof saved.localKey === 'string' && saved.localKey.length >= 32
            ? saved.localKey
            : 'nb-' + crypto.randomBytes(24).toString('base64url');
        if (Number.isInteger(saved.port) && saved.port > 0 && saved.port < 65536) this.lastPort = saved.port;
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
            const body = JSON.stringify({ enabled: this.enabled, localKey: this.localKey, port: this.lastPort });
            await writeAtomically(this.file, body);
        } catch (err) {
            this.log('could not save the API server settings: ' + err.message);
        }
    }

    status() {
        const s = { listening: this.port !== undefined, enabled: this.enabled, requests: this.requests,
                    localKey: this.localKey };
        if (this.port !== undefined) {
            s.port = this.port;
            s.url = `http://127.0.0.1:${this.port}/v1`;
        }
        if (this.error !== undefined) s.error = this.error;
        return s;
    }

    async start() {
        // A key made just now is kept at once, so clients given it keep working after a restart.
        await this.writeSettings();
        if (this.enabled) await this.listen();
        return this.status();
    }

    async setEnabled(on) {
        if (on === this.enabled && (on ? this.port !== undefined : this.server === undefined)) {
            return this.status();
        }
        this.enabled = on;
        if (on) await this.listen();
        else await this.close();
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
            server.once('error', reject);
            server.listen(port, '127.0.0.1', () => {
                server.removeListener('error', reject);
                // Later failures (out of descriptors while accepting, say) are logged, not fatal.
                server.on('error', (err) => this.log('API server: ' + err.message));
                resolve(server);
            });
        });
    }

    async listen() {
        if (this.server) return;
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
            this.log(`API server listening on 127.0.0.1:${this.port}`);
        } catch (err) {
            this.error = 'The API server could not start: ' + err.message;
            this.log(this.error);
        }
    }

    close() {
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
            return apiError(res, 401, 'Missing or wrong API key. Send the key shown in the Server tab as a bearer token.',
                'invalid_request_error', 'invalid_api_key');
        }
        this.requests++;
        this.onChange();
        try {
            const { path: p } = requestTarget(req.url);
            if (p === '/v1/models' && req.method === 'GET') return await this.listModels(res);
            if (p === '/v1/chat/completions' && req.method === 'POST') {
                return await this.chat(req, res);
            }
            return apiError(res, 404, `No route ${req.method} ${p}.`);
        } catch (err) {
            if (err instanceof HttpError) return apiError(res, err.status, err.message);
            if (err instanceof EngineError) return apiError(res, err.status, err.message, 'engine_error');
            this.log('API server request failed: ' + err.stack);
            return apiError(res, 500, 'The request failed.', 'server_error');
        }
    }

    async listModels(res) {
        const created = Math.floor(Date.now() / 1000);
        const data = (await this.engine.models()).models
            .filter((m) => !m.needsKey)
            .map((m) => ({ id: m.id, object: 'model', created, owned_by: m.backend === 'remote' ? 'openrouter' : 'nimbal' }));
        sendJson(res, 200, { object: 'list', data });
    }

    async chat(req, res) {
        const body = await readJson(req);
        if (!isObject(body) || !Array.isArray(body.messages)) {
            throw new HttpError(400, '"messages" must be an array.');
        }
        const snap = this.engine.state();
        if (snap.status !== 'ready') throw new EngineError('No model is loaded. Load one in the studio first.', 409);
        const model = snap.model.id;
        const maxTokens = Number.isInteger(body.max_tokens) ? body.max_tokens
            : Number.isInteger(body.max_completion_tokens) ? body.max_completion_tokens : undefined;
        const ctl = new AbortController();
        res.on('close', () => ctl.abort());
        const id = 'chatcmpl-' + crypto.randomBytes(12).toString('hex');
        const created = Math.floor(Date.now() / 1000);
        const promptTokens = body.messages.reduce(
            (n, m) => n + (typeof (m && m.content) === 'string' ? (m.content.match(/\S+/g) || []).length : 0), 0);
        const stream = this.engine.generate(body.messages, { signal: ctl.signal, maxTokens });
        if (body.stream === true) {
            let began = false;
            let count = 0;
            const chunk = (delta, finish) => 'data: ' + JSON.stringify({
                id, object: 'chat.completion.chunk', created, model,
                choices: [{ index: 0, delta, finish_reason: finish }],
            }) + '\n\n';
            try {
                for await (const token of stream) {
                    if (!began) {
                        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
                        res.write(chunk({ role: 'assistant', content: '' }, null));
                        began = true;
                    }
                    count++;
                    res.write(chunk({ content: token }, null));
                }
            } catch (err) {
                if (!began) throw err;
                if (err instanceof EngineError && err.code !== 'stopped') {
                    res.write('data: ' + JSON.stringify({ error: { message: err.message, type: 'engine_error' } }) + '\n\n');
                }
                return res.end();
            }
            if (!began) res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
            res.write(chunk({}, maxTokens !== undefined && count >= maxTokens ? 'length' : 'stop'));
            res.end('data: [DONE]\n\n');
            return undefined;
        }
        let content = '';
        let n = 0;
        for await (const token of stream) {
            content += token;
            n++;
        }
        sendJson(res, 200, {
            id, object: 'chat.completion', created, model,
            choices: [{ index: 0, message: { role: 'assistant', content: content.trimStart() }, finish_reason: maxTokens !== undefined && n >= maxTokens ? 'length' : 'stop' }],
            usage: { prompt_tokens: promptTokens, completion_tokens: n, total_tokens: promptTokens + n },
        });
        return undefined;
    }
}

module.exports = { OpenAIServer };

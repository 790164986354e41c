'use strict';
// Talking to another machine's OpenAI-style server: its model list and its streamed replies.
// What a machine sends is bounded (list size and count, line length, silence), its key goes
// to its own address only (redirects are never followed), and every failure becomes one
// sentence naming the machine and what happened.
const http = require('node:http');
const https = require('node:https');

const MAX_LIST_BYTES = 4 * 1024 * 1024;
const MAX_MODELS = 1000;
const MAX_MODEL_ID = 256;
const MAX_LINE = 1024 * 1024;
const DEFAULT_TIMEOUT_MS = 30000;

// A failure whose message is the sentence the user sees.
class MachineError extends Error {}

// What a machine names goes on to the page and the shell's menu: never with control or format
// characters (line breaks, terminal escapes, bidirectional overrides), which could make one
// entry read as another or break the line it is shown on.
const UNSHOWABLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u;
const UNSHOWABLE_ALL = new RegExp(UNSHOWABLE.source, 'gu');

function usableModelId(id) {
    return typeof id === 'string' && id !== '' && id.length <= MAX_MODEL_ID && !UNSHOWABLE.test(id);
}

function seconds(ms) {
    const s = Math.round(ms / 100) / 10;
    return `${s} second${s === 1 ? '' : 's'}`;
}

const REACH = {
    ECONNREFUSED: 'connection refused',
    ENOTFOUND: 'its name was not found',
    EAI_AGAIN: 'its name could not be looked up',
    EHOSTUNREACH: 'there is no route to it',
    ENETUNREACH: 'there is no route to it',
    ECONNRESET: 'the connection was reset',
    EPIPE: 'the connection was reset',
    CERT_HAS_EXPIRED: 'its certificate has expired',
    DEPTH_ZERO_SELF_SIGNED_CERT: 'its certificate is not trusted',
    SELF_SIGNED_CERT_IN_CHAIN: 'its certificate is not trusted',
    UNABLE_TO_VERIFY_LEAF_SIGNATURE: 'its certificate is not trusted',
    ERR_TLS_CERT_ALTNAME_INVALID: 'its certificate is for another name',
    EPROTO: 'it does not speak https',
};

function unreachable(name, err) {
    const why = REACH[err && err.code] || (err && err.code) || 'the connection failed';
    return new MachineError(`${name} cannot be reached: ${why}.`);
}

function refusal(name, status, hasKey) {
    if (status === 401 || status === 403) {
        return new MachineError(hasKey
            ? `${name} refused the key (${status}). Check the key in Settings, Other machines.`
            : `${name} asks for a key (${status}). Add it in Settings, Other machines.`);
    }
    if (status >= 300 && status < 400) {
        return new MachineError(`${name} answered with a redirect (${status}), which is not followed.`);
    }
    return new MachineError(`${name} answered with an error (${status}).`);
}

class MachineClient {
    // `machine`: { name, address (no trailing /v1), key? }.
    constructor(machine, { timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
        this.machine = machine;
        this.timeoutMs = timeoutMs;
    }

    // Opens one request and resolves with the reply once its headers came (a 2xx only). The
    // socket's silence timeout covers connecting, waiting for the headers and every pause in
    // the body; `deadline` (ms), if given, bounds the whole exchange, for a machine that sends
    // a byte now and then and never ends.
    open(path, { method = 'GET', body, signal, deadline } = {}) {
        const { name, address, key } = this.machine;
        const url = new URL(address + path);
        const lib = url.protocol === 'https:' ? https : http;
        const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
        const headers = { accept: 'application/json, text/event-stream' };
        if (key) headers.authorization = 'Bearer ' + key;
        if (payload) {
            headers['content-type'] = 'application/json';
            headers['content-length'] = payload.length;
        }
        return new Promise((resolve, reject) => {
            if (signal && signal.aborted) return reject(signal.reason);
            const req = lib.request(url, { method, headers, timeout: this.timeoutMs, agent: false });
            let res;
            const onAbort = () => req.destroy(signal.reason);
            if (signal) signal.addEventListener('abort', onAbort, { once: true });
            const late = deadline === undefined ? undefined : setTimeout(() => {
                const err = new MachineError(`${name} did not send its whole answer within ${seconds(deadline)}.`);
                req.destroy(err);
                if (res) res.destroy(err);
            }, deadline);
            const cleanup = () => {
                clearTimeout(late);
                if (signal) signal.removeEventListener('abort', onAbort);
            };
            req.on('timeout', () => {
                const err = new MachineError(res
                    ? `${name} stopped answering in the middle of the reply: nothing came for ${seconds(this.timeoutMs)}.`
                    : `${name} did not answer within ${seconds(this.timeoutMs)}.`);
                req.destroy(err);
                if (res) res.destroy(err);
            });
            req.on('error', (err) => {
                cleanup();
                if (signal && signal.aborted) return reject(signal.reason);
                reject(err instanceof MachineError ? err : unreachable(name, err));
            });
            req.on('response', (reply) => {
                res = reply;
                res.on('close', cleanup);
                // Whoever reads the reply hears its failures; one no one reads any more (a
                // reply cut short here) must not become an uncaught error.
                res.on('error', () => {});
                if (res.statusCode >= 200 && res.statusCode < 300) return resolve(res);
                const status = res.statusCode;
                res.resume();
                req.destroy();
                reject(refusal(name, status, Boolean(key)));
            });
            req.end(payload);
        });
    }

    // Reads a whole reply of at most `cap` bytes.
    async read(res, cap) {
        const { name } = this.machine;
        const chunks = [];
        let size = 0;
        try {
            for await (const chunk of res) {
                size += chunk.length;
                if (size > cap) {
                    res.destroy();
                    throw new MachineError(`${name} sent more than ${Math.round(cap / 1024 / 1024)} MB where a short answer was expected.`);
                }
                chunks.push(chunk);
            }
        } catch (err) {
            if (err instanceof MachineError) throw err;
            throw new MachineError(`${name} stopped answering in the middle of the reply.`);
        }
        if (!res.complete) throw new MachineError(`${name} stopped answering in the middle of the reply.`);
        return Buffer.concat(chunks).toString('utf8');
    }

    // The ids of the models the machine serves, in its order (the first MAX_MODELS usable ones).
    // An id that holds the key (a server echoing what it was sent) is left out: the list goes on
    // to the page, the shell's menu, and the clients of a shared API server.
    async models({ signal } = {}) {
        const { name, key } = this.machine;
        const res = await this.open('/v1/models', { signal, deadline: this.timeoutMs });
        const text = await this.read(res, MAX_LIST_BYTES);
        let value;
        try {
            value = JSON.parse(text);
        } catch {
            throw new MachineError(`${name} did not answer with a model list.`);
        }
        const data = value && Array.isArray(value.data) ? value.data : undefined;
        if (!data) throw new MachineError(`${name} did not answer with a model list.`);
        const ids = [];
        for (const m of data) {
            if (ids.length >= MAX_MODELS) break;
            const id = m && m.id;
            if (usableModelId(id) && !(key && id.includes(key)) && !ids.includes(id)) ids.push(id);
        }
        return ids;
    }

    // Streams one reply: yields each SSE data payload, parsed, until [DONE]. A stream that ends
    // before it, or any failure on the way, throws the machine's sentence.
    async *stream(path, body, { signal } = {}) {
        const { name } = this.machine;
        const res = await this.open(path, { method: 'POST', body: { ...body, stream: true }, signal });
        const cut = () => new MachineError(`${name} stopped answering in the middle of the reply.`);
        const tooLong = () => new MachineError(`${name} sent a reply line longer than 1 MB.`);
        // A server that does not stream answers whole: that is one chunk of the same shape.
        if (/json/i.test(String(res.headers['content-type']))) {
            let value;
            try {
                value = JSON.parse(await this.read(res, MAX_LIST_BYTES));
            } catch (err) {
                if (err instanceof MachineError) throw err;
                throw new MachineError(`${name} sent a reply that could not be read.`);
            }
            const choice = value && Array.isArray(value.choices) ? value.choices[0] : undefined;
            if (!choice) throw new MachineError(`${name} sent a reply that could not be read.`);
            const content = choice.message && choice.message.content;
            yield { choices: [{ index: 0, delta: { content }, text: choice.text, finish_reason: choice.finish_reason }], usage: value.usage };
            return;
        }
        let buffer = '';
        let finished = false;
        try {
            res.setEncoding('utf8');
            for await (const chunk of res) {
                buffer += chunk;
                let i;
                while ((i = buffer.indexOf('\n')) >= 0) {
                    if (i > MAX_LINE) throw tooLong();
                    const line = buffer.slice(0, i).replace(/\r$/, '');
                    buffer = buffer.slice(i + 1);
                    if (!line.startsWith('data:')) continue;
                    const data = line.slice(5).trim();
                    if (data === '[DONE]') {
                        finished = true;
                        res.destroy();
                        return;
                    }
                    let value;
                    try {
                        value = JSON.parse(data);
                    } catch {
                        throw new MachineError(`${name} sent a reply that could not be read.`);
                    }
                    if (value && value.error) {
                        throw new MachineError(`${name} could not finish the reply: ${describe(value.error, this.machine.key)}`);
                    }
                    yield value;
                }
                if (buffer.length > MAX_LINE) throw tooLong();
            }
        } catch (err) {
            if (signal && signal.aborted) throw signal.reason;
            if (err instanceof MachineError) throw err;
            throw cut();
        } finally {
            if (!finished) res.destroy();
        }
        if (signal && signal.aborted) throw signal.reason;
        throw cut();
    }
}

// A machine's own error message, short, on one line, and without the key should it echo it.
function describe(error, key) {
    let text = String((error && error.message) || error);
    if (key) text = text.split(key).join('\u2026');
    text = text.replace(UNSHOWABLE_ALL, ' ').replace(/\s+/g, ' ').trim();
    const short = text.length > 200 ? text.slice(0, 199) + '\u2026' : text;
    return /[.!?\u2026]$/.test(short) ? short : short + '.';
}

module.exports = { MachineClient, MachineError, usableModelId };

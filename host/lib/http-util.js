'use strict';
const crypto = require('node:crypto');
const { JsonText } = require('./json-text');

const MAX_BODY = 1024 * 1024;

function sendJson(res, status, value, headers = {}) {
    if (res.headersSent) {
        res.end();
        return;
    }
    const body = value instanceof JsonText ? value.text : JSON.stringify(value);
    res.writeHead(status, {
        'content-type': 'application/json; charset=utf-8',
        'content-length': Buffer.byteLength(body),
        'cache-control': 'no-store',
        ...headers,
    });
    res.end(body);
}

class HttpError extends Error {
    constructor(status, message) {
        super(message);
        this.status = status;
    }
}

// Reads a JSON request body (an empty body is {}), refusing bodies over 1 MiB. The rest of a
// body over it is read and dropped, so the client, still sending, can read the 413; a body that
// goes on past 16 MiB ends the connection.
const MAX_DRAIN = 16 * MAX_BODY;

function readJson(req) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        req.on('data', (chunk) => {
            size += chunk.length;
            if (size > MAX_DRAIN) {
                reject(new HttpError(413, 'The request body is too large.'));
                req.destroy();
            } else if (size <= MAX_BODY) {
                chunks.push(chunk);
            }
        });
        req.on('end', () => {
            if (size > MAX_BODY) return reject(new HttpError(413, 'The request body is too large.'));
            const text = Buffer.concat(chunks).toString('utf8').trim();
            if (text === '') return resolve({});
            try {
                resolve(JSON.parse(text));
            } catch {
                reject(new HttpError(400, 'The request body is not valid JSON.'));
            }
        });
        req.on('error', reject);
    });
}

// Splits a request target into its path, percent-decoded and normalised once so that every rule
// after it sees one spelling of each address, and its query. Refused with 400 is what no browser
// sends: a target that is not a path, malformed percent-encoding, NUL, an encoded slash or
// backslash, an encoded dot segment, and dot segments that climb above the root. Empty segments
// are dropped; a trailing slash stays.
function requestTarget(raw) {
    const text = String(raw);
    const q = text.indexOf('?');
    const rawPath = q < 0 ? text : text.slice(0, q);
    const bad = () => new HttpError(400, 'Bad address.');
    if (!rawPath.startsWith('/')) throw bad();
    const pieces = rawPath.split('/').slice(1);
    const kept = [];
    for (const piece of pieces) {
        let name;
        try {
            name = decodeURIComponent(piece);
        } catch {
            throw bad();
        }
        if (/[/\\\0]/.test(name)) throw bad();
        if (name === '.' || name === '..') {
            if (piece !== name) throw bad();
            if (name === '..' && kept.pop() === undefined) throw bad();
            continue;
        }
        if (name !== '') kept.push(name);
    }
    const trailing = kept.length > 0 && ['', '.', '..'].includes(pieces[pieces.length - 1]);
    return {
        path: '/' + kept.join('/') + (trailing ? '/' : ''),
        query: new URLSearchParams(q < 0 ? '' : text.slice(q + 1)),
    };
}

// Constant-time comparison of a presented secret with the expected one.
function sameSecret(given, expected) {
    if (typeof given !== 'string' || typeof expected !== 'string') return false;
    const a = crypto.createHash('sha256').update(given).digest();
    const b = crypto.createHash('sha256').update(expected).digest();
    return crypto.timingSafeEqual(a, b) && given.length === expected.length;
}

// Wraps a request handler so that nothing it throws, at once or later, can end the process: the
// request is answered 400 (an HttpError's own status) or 500 and the server keeps serving.
// `reply(res, status, message)` writes the error in the server's own shape.
function guarded(handle, { log = () => {}, reply = (res, status, message) => sendJson(res, status, { error: message }) } = {}) {
    return (req, res) => {
        // A reply that fails to write (the peer went away) must not become an uncaught error.
        res.on('error', (err) => log('could not send a reply: ' + err.message));
        const failed = (err) => {
            const known = err instanceof HttpError && err.status >= 400 && err.status < 600;
            if (!known) log('request failed: ' + (err && err.stack ? err.stack : err));
            try {
                if (res.headersSent) res.destroy();
                else reply(res, known ? err.status : 500, known ? err.message : 'The request failed.');
            } catch (again) {
                log('could not send the error reply: ' + again.message);
                res.destroy();
            }
        };
        try {
            Promise.resolve(handle(req, res)).catch(failed);
        } catch (err) {
            failed(err);
        }
    };
}

// Writes `text`, and when the peer reads slower than it is written, resolves only once it has
// caught up (or gone): a fast source, such as a machine streaming a reply, is then held back by
// the reader rather than kept in memory here.
function writeInTurn(res, text) {
    if (res.write(text) || res.destroyed) return Promise.resolve();
    return new Promise((resolve) => {
        const done = () => {
            res.off('drain', done);
            res.off('close', done);
            resolve();
        };
        res.on('drain', done);
        res.on('close', done);
    });
}

// Bounds what clients can hold of `server`: its connections in all and from any one address
// (each a descriptor of the one host process), and how long a connection may take to send its
// first request's headers and a request's body. Node's own headers deadline starts only with a
// request's first byte, so a connection that never sends one is dropped here after the same time.
// A connection over a limit is closed at once, before it is read.
function boundConnections(server, { maxConnections, perAddress, headersTimeoutMs, requestTimeoutMs }) {
    server.headersTimeout = headersTimeoutMs;
    server.requestTimeout = requestTimeoutMs;
    server.maxConnections = maxConnections;
    const open = new Map();
    const silent = new Map();
    server.on('request', (req) => {
        clearTimeout(silent.get(req.socket));
        silent.delete(req.socket);
    });
    server.on('connection', (socket) => {
        const from = socket.remoteAddress;
        const n = (open.get(from) || 0) + 1;
        if (n > perAddress) return socket.destroy();
        open.set(from, n);
        silent.set(socket, setTimeout(() => socket.destroy(), headersTimeoutMs));
        socket.once('close', () => {
            clearTimeout(silent.get(socket));
            silent.delete(socket);
            const left = open.get(from) - 1;
            if (left > 0) open.set(from, left);
            else open.delete(from);
        });
        return undefined;
    });
    return server;
}

function isObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
}

module.exports = { sendJson, readJson, HttpError, sameSecret, isObject, guarded, requestTarget, writeInTurn, boundConnections };

'use strict';
const crypto = require('node:crypto');

const MAX_BODY = 1024 * 1024;

function sendJson(res, status, value, headers = {}) {
    if (res.headersSent) {
        res.end();
        return;
    }
    const body = JSON.stringify(value);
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

// Reads a JSON request body (an empty body is {}), refusing bodies over 1 MiB.
function readJson(req) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        req.on('data', (chunk) => {
            size += chunk.length;
            if (size > MAX_BODY) {
                reject(new HttpError(413, 'The request body is too large.'));
                req.destroy();
                return;
            }
            chunks.push(chunk);
        });
        req.on('end', () => {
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

// Constant-time comparison of a presented secret with the expected one.
function sameSecret(given, expected) {
    if (typeof given !== 'string' || typeof expected !== 'string') return false;
    const a = crypto.createHash('sha256').update(given).digest();
    const b = crypto.createHash('sha256').update(expected).digest();
    return crypto.timingSafeEqual(a, b) && given.length === expected.length;
}

function isObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
}

module.exports = { sendJson, readJson, HttpError, sameSecret, isObject };

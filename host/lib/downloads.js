'use strict';
// Model downloads into the models folder. A file is written under a hidden partial name beside
// its final one and renamed into place only once it is whole, checked (its SHA-256 when one is
// known, and its GGUF header), so the model list never sees half a file. Pausing drops the
// connection and keeps the partial file; resuming asks for the rest with a range request.
const { EventEmitter } = require('node:events');
const crypto = require('node:crypto');
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const { HttpError } = require('./http-util');
const { readGguf } = require('./gguf');
const { isGgufName } = require('./local-models');

const GiB = 1024 * 1024 * 1024;
// A server that does not say how much it sends may send this much at most.
const DEFAULT_UNKNOWN_CAP = 64 * GiB;
// Room left on the disk beyond the file itself.
const SPARE = 64 * 1024 * 1024;
const MAX_REDIRECTS = 8;
const PROGRESS_MS = 250;
const SHA256 = /^[0-9a-f]{64}$/;

// Plain http only to a loopback literal; https everywhere else.
function addressProblem(url) {
    if (url.protocol === 'https:') return undefined;
    if (url.protocol === 'http:') {
        const host = url.hostname.replace(/^\[|\]$/g, '');
        if ((net.isIPv4(host) && host.startsWith('127.')) || host === '::1') return undefined;
        return 'Downloads need an https address.';
    }
    return 'Downloads need an https address.';
}

// The checksum an address carries in its fragment ("#sha256=…"), if any.
function fragmentSha256(url) {
    const m = /(?:^#|&)sha256=([0-9a-fA-F]{64})(?:&|$)/.exec(url.hash);
    return m ? m[1].toLowerCase() : undefined;
}

// The file name an address ends with, when it is a GGUF file's.
function fileNameOf(url) {
    let name;
    try {
        name = decodeURIComponent(url.pathname.split('/').pop() || '');
    } catch {
        return undefined;
    }
    if (!name || name.startsWith('.') || /[/\\\u0000-\u001f]/.test(name) || name.length > 200) return undefined;
    return isGgufName(name) ? name : undefined;
}

async function fileSha256(file) {
    const hash = crypto.createHash('sha256');
    for await (const chunk of fs.createReadStream(file)) hash.update(chunk);
    return hash.digest('hex');
}

class DownloadError extends Error {}

class Downloads extends EventEmitter {
    constructor({ folder, log = () => {}, unknownCap = DEFAULT_UNKNOWN_CAP, freeSpace = diskFree } = {}) {
        super();
        this.folder = folder;
        this.log = log;
        this.unknownCap = unknownCap;
        this.freeSpace = freeSpace;
        this.jobs = new Map();
        this.seq = 0;
        this.lastProgress = 0;
        this.progressTimer = undefined;
    }

    list() {
        return { downloads: [...this.jobs.values()].map(record) };
    }

    job(id) {
        const job = this.jobs.get(id);
        if (!job) throw new HttpError(404, 'There is no such download.');
        return job;
    }

    // Starts a download; resolves with its record once it runs. Refusals that need no network
    // (the address, the checksum, the name) are thrown at once.
    start({ url, sha256 } = {}) {
        let address;
        try {
            address = new URL(String(url));
        } catch {
            throw new HttpError(400, 'That is not a web address.');
        }
        const problem = addressProblem(address);
        if (problem) throw new HttpError(400, problem);
        const given = sha256 === undefined || sha256 === null || sha256 === '' ? undefined : String(sha256).trim().toLowerCase();
        if (given !== undefined && !SHA256.test(given)) throw new HttpError(400, 'A SHA-256 checksum is 64 hexadecimal digits.');
        const expected = given || fragmentSha256(address);
        address.hash = '';
        const name = fileNameOf(address);
        if (!name) throw new HttpError(400, 'The address must end with the name of a .gguf file.');
        const folder = this.folder();
        for (const j of this.jobs.values()) {
            if (j.name === name && j.folder === folder && j.state !== 'failed') throw new HttpError(409, `${name} is already being downloaded.`);
        }
        if (fs.existsSync(path.join(folder, name))) throw new HttpError(409, `${name} is already in the models folder.`);
        const job = {
            id: 'download-' + ++this.seq, url: address.href, name, folder, expected,
            partial: path.join(folder, `.${name}.part`), state: 'running', received: 0, total: undefined,
            rate: 0, error: undefined, validator: undefined, samples: [], ctl: undefined, running: undefined,
        };
        this.jobs.set(job.id, job);
        this.run(job, true);
        return record(job);
    }

    pause(id) {
        const job = this.job(id);
        if (job.state !== 'running') return record(job);
        job.state = 'paused';
        job.rate = 0;
        if (job.ctl) job.ctl.abort();
        this.changed(true);
        return record(job);
    }

    resume(id) {
        const job = this.job(id);
        if (job.state !== 'paused' && job.state !== 'failed') return record(job);
        if (job.state === 'failed' && !job.resumable) throw new HttpError(409, 'This download cannot go on; start it again.');
        job.state = 'running';
        job.error = undefined;
        this.run(job, false);
        return record(job);
    }

    async cancel(id) {
        const job = this.job(id);
        job.state = 'cancelled';
        if (job.ctl) job.ctl.abort();
        // The partial file goes once nothing writes it any more.
        await job.running;
        await fsp.rm(job.partial, { force: true });
        this.jobs.delete(id);
        this.changed(true);
        return { ok: true };
    }

    // Forgets a download that ended (done or failed), and a failed one's partial file.
    async dismiss(id) {
        const job = this.job(id);
        if (job.state === 'running' || job.state === 'verifying') throw new HttpError(409, 'Pause or cancel the download first.');
        if (job.state !== 'done') await fsp.rm(job.partial, { force: true });
        this.jobs.delete(id);
        this.changed(true);
        return { ok: true };
    }

    changed(now = false) {
        if (now) {
            clearTimeout(this.progressTimer);
            this.progressTimer = undefined;
            this.lastProgress = Date.now();
            this.emit('change');
            return;
        }
        // Progress is told a few times a second, however fast the bytes come.
        if (this.progressTimer) return;
        const wait = Math.max(0, this.lastProgress + PROGRESS_MS - Date.now());
        this.progressTimer = setTimeout(() => {
            this.progressTimer = undefined;
            this.lastProgress = Date.now();
            this.emit('change');
        }, wait);
    }

    run(job, fresh) {
        const ctl = new AbortController();
        job.ctl = ctl;
        job.running = this.transfer(job, fresh, ctl.signal).then(() => this.finish(job)).catch((err) => {
            if (ctl.signal.aborted && (job.state === 'paused' || job.state === 'cancelled' || job.state === 'closed')) return;
            job.state = 'failed';
            job.rate = 0;
            job.error = err instanceof DownloadError ? err.message : `The download failed: ${err.message}.`;
            if (!(err instanceof DownloadError)) this.log(`download of ${job.url} failed: ${err.message}`);
        }).finally(() => {
            if (job.ctl === ctl) job.ctl = undefined;
            if (job.state === 'done') this.emit('model-file', job.file);
            this.changed(true);
        });
        this.changed(true);
    }

    // Fetches what is missing of the file into its partial file.
    async transfer(job, fresh, signal) {
        if (fresh) await fsp.rm(job.partial, { force: true });
        let have = 0;
        try {
            have = (await fsp.stat(job.partial)).size;
        } catch {
            have = 0;
        }
        job.resumable = false;
        // A resume starts again at the address given: a hub's redirects lead to signed
        // addresses that expire.
        const res = await this.request(job, have, signal);
        let start = 0;
        let total;
        if (res.statusCode === 206 && have > 0) {
            const range = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(res.headers['content-range'] || '');
            if (!range || Number(range[1]) !== have) {
                res.destroy();
                throw new DownloadError('The server sent the wrong part of the file, so the download stopped.');
            }
            start = have;
            if (range[3] !== '*') total = Number(range[3]);
            else if (res.headers['content-length'] !== undefined) total = have + Number(res.headers['content-length']);
        } else if (res.statusCode === 200) {
            // A server that ignores the range sends the whole file again.
            const length = res.headers['content-length'];
            if (length !== undefined && /^\d+$/.test(length)) total = Number(length);
        } else {
            res.destroy();
            throw new DownloadError(`The server answered ${res.statusCode}${res.statusMessage ? ' ' + res.statusMessage : ''}, so nothing was downloaded.`);
        }
        const validator = res.headers.etag && !/^W\//.test(res.headers.etag) ? res.headers.etag : res.headers['last-modified'];
        if (start === 0) job.validator = validator;
        job.total = total;
        job.received = start;
        job.samples = [[Date.now(), start]];
        const cap = total !== undefined ? total : this.unknownCap;
        const need = (total !== undefined ? total : 0) - start;
        const free = await this.freeSpace(job.folder);
        if (free !== undefined && need + SPARE > free) {
            res.destroy();
            throw new DownloadError(`There is not enough free space in ${job.folder}: the file needs ` +
                `${gb(need)} and ${gb(free)} is free.`);
        }
        job.resumable = validator !== undefined || job.expected !== undefined || res.headers['accept-ranges'] === 'bytes';
        const out = await fsp.open(job.partial, start === 0 ? 'w' : 'r+', 0o600);
        let position = start;
        let writing = Promise.resolve();
        try {
            await new Promise((resolve, reject) => {
                // Settled before the reply is destroyed, whose own "cut" notice would come first.
                const fail = (err) => {
                    reject(err);
                    res.destroy();
                };
                const stop = () => fail(Object.assign(new Error('stopped'), { name: 'AbortError' }));
                if (signal.aborted) return stop();
                signal.addEventListener('abort', stop, { once: true });
                res.on('data', (chunk) => {
                    if (position + chunk.length > cap) {
                        fail(new DownloadError(total !== undefined
                            ? 'The server sent more than the size it announced, so the download stopped.'
                            : `The server did not say how large the file is and sent more than ${gb(cap)}, so the download stopped.`));
                        return;
                    }
                    const at = position;
                    position += chunk.length;
                    res.pause();
                    writing = writing.then(() => out.write(chunk, 0, chunk.length, at)).then(() => {
                        job.received = position;
                        this.sample(job);
                        this.changed();
                        if (!signal.aborted) res.resume();
                    }, fail);
                });
                const cut = () => reject(new DownloadError('The connection was cut before the file was whole. Resume to fetch the rest.'));
                res.on('error', cut);
                res.on('aborted', cut);
                res.on('end', () => writing.then(() => {
                    signal.removeEventListener('abort', stop);
                    resolve();
                }, reject));
                return undefined;
            });
            await out.sync();
        } finally {
            // No write may land after the file is closed, or after a cancel removed it.
            await writing.catch(() => {});
            await out.close();
        }
        job.received = position;
        if (total !== undefined && position < total) {
            throw new DownloadError('The connection ended before the file was whole. Resume to fetch the rest.');
        }
        job.total = position;
    }

    // One GET, following redirects to https addresses only.
    async request(job, have, signal) {
        let url = new URL(job.url);
        for (let hop = 0; ; hop++) {
            const headers = { 'user-agent': 'Nimbal', accept: '*/*' };
            if (have > 0) {
                headers.range = `bytes=${have}-`;
                if (job.validator) headers['if-range'] = job.validator;
            }
            const res = await get(url, headers, signal);
            if (!job.expected) {
                const linked = String(res.headers['x-linked-etag'] || '').replace(/"/g, '').toLowerCase();
                if (SHA256.test(linked)) job.expected = linked;
            }
            if (![301, 302, 303, 307, 308].includes(res.statusCode)) return res;
            res.resume();
            if (hop >= MAX_REDIRECTS) throw new DownloadError('The address redirects too many times.');
            let next;
            try {
                next = new URL(res.headers.location, url);
            } catch {
                throw new DownloadError('The server redirected to an address that is not valid.');
            }
            if (next.protocol !== 'https:') throw new DownloadError('The server redirected to an address that is not https, so the download stopped.');
            url = next;
        }
    }

    sample(job) {
        const now = Date.now();
        job.samples.push([now, job.received]);
        // The rate over the last few seconds.
        while (job.samples.length > 2 && now - job.samples[0][0] > 3000) job.samples.shift();
        const [t0, b0] = job.samples[0];
        job.rate = Math.round(((job.received - b0) * 1000) / Math.max(1, now - t0));
    }

    // A whole file: checked, then renamed into the models folder under its own name.
    async finish(job) {
        if (job.state !== 'running') return;
        job.state = 'verifying';
        job.rate = 0;
        this.changed(true);
        try {
            if (job.expected) {
                const actual = await fileSha256(job.partial);
                if (actual !== job.expected) {
                    throw new DownloadError(`The downloaded file is not the one expected: its SHA-256 is ${actual}, not ${job.expected}. It was deleted.`);
                }
            }
            try {
                await readGguf(job.partial, { tensors: true });
            } catch (err) {
                throw new DownloadError(`The downloaded file is not a usable GGUF model (${err.message}). It was deleted.`);
            }
            if (job.state !== 'verifying') return;
            const target = path.join(job.folder, job.name);
            // A link fails where the name is taken, so a file that appeared meanwhile is kept.
            try {
                await fsp.link(job.partial, target);
                await fsp.rm(job.partial);
            } catch (err) {
                if (err.code === 'EEXIST') throw new DownloadError(`${job.name} appeared in the models folder meanwhile, so the download was not put there.`);
                if (fs.existsSync(target)) throw err;
                await fsp.rename(job.partial, target);
            }
            job.state = 'done';
            job.file = target;
        } catch (err) {
            await fsp.rm(job.partial, { force: true });
            job.resumable = false;
            throw err;
        }
    }

    close() {
        clearTimeout(this.progressTimer);
        for (const job of this.jobs.values()) {
            if (job.ctl) {
                job.state = 'closed';
                job.ctl.abort();
            }
        }
    }
}

function get(url, headers, signal) {
    const lib = url.protocol === 'https:' ? https : http;
    return new Promise((resolve, reject) => {
        const req = lib.get(url, { headers, signal, timeout: 60000 }, resolve);
        req.on('timeout', () => req.destroy(new DownloadError('The server stopped answering.')));
        req.on('error', (err) => reject(err instanceof DownloadError ? err
            : new DownloadError(`The server could not be reached (${err.code || err.message}).`)));
    });
}

async function diskFree(folder) {
    try {
        const s = await fsp.statfs(folder);
        return s.bavail * s.bsize;
    } catch {
        return undefined;
    }
}

function gb(n) {
    if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
    if (n >= 1e6) return `${Math.round(n / 1e6)} MB`;
    return `${Math.max(0, n)} bytes`;
}

// What the page and the API see of a download.
function record(job) {
    const out = { id: job.id, name: job.name, url: job.url, state: job.state, received: job.received };
    if (job.total !== undefined) out.total = job.total;
    if (job.state === 'running') out.rate = job.rate;
    if (job.expected) out.sha256 = job.expected;
    if (job.error) out.error = job.error;
    if (job.state === 'failed') out.resumable = !!job.resumable;
    if (job.file) out.file = job.file;
    return out;
}

module.exports = { Downloads, addressProblem };

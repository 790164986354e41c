'use strict';
// The other machines the studio may use: OpenAI-style servers elsewhere (another computer
// running this studio, a llama.cpp or vLLM server, a hosted router). Each is kept in
// machines.json in the data folder, owner-only, with its key; what leaves this module for the
// page is the record of machineRecord(), which says only whether there is a key.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const net = require('node:net');
const { EventEmitter } = require('node:events');
const { HttpError, isObject } = require('./http-util');
const { writeAtomically } = require('./atomic-file');
const { MachineClient, MachineError, usableModelId } = require('./machine-client');

const PREFIX = 'machine:';
const MAX_MACHINES = 64;
const MAX_NAME = 100;
const MAX_KEY = 4096;

function bareHost(hostname) {
    return hostname.replace(/^\[|\]$/g, '').toLowerCase();
}

// This computer, as far as plain http may go without the user's word: loopback written as an
// address (127.0.0.0/8, ::1) and `localhost` itself. Other names of it (`*.localhost`, its own
// host name) are whatever the resolver makes of them, and its network addresses can pass to
// another computer with the next lease, so a key sent to them could leave in the clear.
function isThisComputer(host) {
    if (host === 'localhost') return true;
    if (net.isIPv4(host)) return host.startsWith('127.');
    return host === '::1';
}

// This computer's own name and network addresses, which count as the local network.
function isOwnAddress(host) {
    if (host === os.hostname().toLowerCase()) return true;
    return Object.values(os.networkInterfaces()).flat().some((a) => a && bareHost(a.address) === host);
}

// The local network: private and link-local addresses, and names no public DNS gives out.
function isLocalNetwork(host) {
    if (isThisComputer(host) || isOwnAddress(host)) return true;
    if (net.isIPv4(host)) {
        const [a, b] = host.split('.').map(Number);
        return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
    }
    if (net.isIPv6(host)) return /^f[cd]/.test(host) || /^fe[89ab]/.test(host);
    return !host.includes('.') || /\.(local|lan|home|internal|home\.arpa|localhost)$/.test(host);
}

// The address as kept: http(s), no user, query or fragment, no trailing slash or /v1.
function normaliseAddress(text) {
    if (typeof text !== 'string' || text.trim() === '') throw new HttpError(400, 'The address of the machine is missing.');
    if (text.length > 2048) throw new HttpError(400, 'The address is too long.');
    let url;
    try {
        url = new URL(text.trim());
    } catch {
        throw new HttpError(400, 'The address must be a full address, such as http://studio.local:8080.');
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') {
        throw new HttpError(400, 'The address must begin with http:// or https://.');
    }
    if (url.username || url.password) throw new HttpError(400, 'Put the key in the key field, not in the address.');
    const pathname = url.pathname.replace(/\/+$/, '').replace(/\/v1$/, '');
    return { address: url.origin + pathname, host: bareHost(url.hostname), https: url.protocol === 'https:' };
}

function kindOf(address) {
    const url = new URL(address);
    return url.protocol === 'https:' && !isLocalNetwork(bareHost(url.hostname)) ? 'remote' : 'host';
}

function checkName(name) {
    if (typeof name !== 'string' || name.trim() === '' || name.length > MAX_NAME) {
        throw new HttpError(400, `A machine's name is 1 to ${MAX_NAME} characters.`);
    }
    return name.trim().replace(/\s+/g, ' ');
}

// A key travels in a header as it is: printable ASCII only, which every server reads alike.
function checkKey(key) {
    if (typeof key !== 'string' || key.length > MAX_KEY || !/^[\x21-\x7e]+$/.test(key.trim())) {
        throw new HttpError(400, 'The key must be one word of at most 4096 letters, digits and signs.');
    }
    return key.trim();
}

class Machines extends EventEmitter {
    // `timeoutMs` bounds every silence of a machine (connecting, waiting, mid-reply).
    constructor({ dataDir, log = () => {}, timeoutMs } = {}) {
        super();
        this.file = dataDir ? path.join(dataDir, 'machines.json') : undefined;
        this.log = log;
        this.timeoutMs = timeoutMs;
        // id -> { id, name, address, key?, reachable, problem?, models: [ids], checked }
        this.entries = new Map();
        for (const saved of this.readFile()) {
            try {
                const { address } = normaliseAddress(saved.address);
                if (typeof saved.id !== 'string' || !/^[a-z0-9]{1,32}$/.test(saved.id)) continue;
                this.entries.set(saved.id, {
                    id: saved.id,
                    name: checkName(saved.name),
                    address,
                    key: typeof saved.key === 'string' && saved.key !== '' ? saved.key : undefined,
                    models: Array.isArray(saved.models) ? saved.models.filter(usableModelId) : [],
                    reachable: false,
                    problem: undefined,
                    checked: false,
                });
            } catch {
                // A damaged entry is dropped rather than breaking the rest.
            }
        }
    }

    readFile() {
        if (!this.file) return [];
        try {
            const value = JSON.parse(fs.readFileSync(this.file, 'utf8'));
            return isObject(value) && Array.isArray(value.machines) ? value.machines.filter(isObject) : [];
        } catch {
            return [];
        }
    }

    async save() {
        if (!this.file) return;
        // The last model list is kept too, so a machine that is away at launch still lists them.
        const machines = [...this.entries.values()].map(({ id, name, address, key, models }) =>
            ({ id, name, address, ...(key ? { key } : {}), models }));
        try {
            await writeAtomically(this.file, JSON.stringify({ machines }, null, 2));
        } catch (err) {
            this.log('could not save the other machines: ' + err.message);
        }
    }

    client(entry) {
        return new MachineClient(entry, { timeoutMs: this.timeoutMs });
    }

    changed() {
        this.emit('change');
    }

    // What the page is told of one machine: never its key.
    record(entry) {
        const r = { id: entry.id, name: entry.name, address: entry.address, kind: kindOf(entry.address),
                    hasKey: entry.key !== undefined, reachable: entry.reachable, models: entry.models.length };
        if (entry.problem !== undefined) r.problem = entry.problem;
        return r;
    }

    list() {
        return { machines: [...this.entries.values()].map((e) => this.record(e)) };
    }

    get(id) {
        const entry = typeof id === 'string' ? this.entries.get(id) : undefined;
        if (!entry) throw new HttpError(404, 'There is no such machine.');
        return entry;
    }

    // What a machine's answer (or its silence) says about it.
    heard(entry, problem) {
        const reachable = problem === undefined;
        if (entry.reachable === reachable && entry.problem === problem) return;
        entry.reachable = reachable;
        entry.problem = problem;
        if (problem !== undefined) this.log('other machine: ' + problem);
        this.changed();
    }

    // Reads the machine's model list now. A read under way is shared (a machine that stalls
    // is not asked again and again meanwhile) unless `fresh`: after a new key, say.
    refresh(entry, { fresh = false } = {}) {
        if (entry.pending && !fresh) return entry.pending;
        const run = (entry.pending || Promise.resolve()).then(() => this.read(entry));
        entry.pending = run;
        const clear = () => {
            if (entry.pending === run) entry.pending = undefined;
        };
        run.then(clear, clear);
        return run;
    }

    async read(entry) {
        try {
            const models = await this.client(entry).models();
            entry.checked = true;
            const same = models.length === entry.models.length && models.every((m, i) => m === entry.models[i]);
            entry.models = models;
            this.heard(entry, undefined);
            if (!same) {
                this.changed();
                await this.save();
            }
        } catch (err) {
            entry.checked = true;
            this.heard(entry, err instanceof MachineError ? err.message : `${entry.name} cannot be reached: ${err.message}.`);
        }
        return entry;
    }

    async add(body) {
        const { address, host, https } = normaliseAddress(body.address);
        if (!https && !isThisComputer(host) && body.unencryptedOk !== true) {
            const err = new HttpError(400, `${host} would be reached without encryption (http://), so the key and ` +
                'the conversation could be read on the way. Add it anyway only on a network you trust.');
            err.confirm = 'unencrypted';
            throw err;
        }
        if (this.entries.size >= MAX_MACHINES) throw new HttpError(400, `At most ${MAX_MACHINES} machines can be added.`);
        const name = body.name === undefined || body.name === null || body.name === '' ? host : checkName(body.name);
        const key = body.key === undefined || body.key === null || body.key === '' ? undefined : checkKey(body.key);
        const id = crypto.randomBytes(6).toString('hex');
        const entry = { id, name, address, key, models: [], reachable: false, problem: undefined, checked: false };
        this.entries.set(id, entry);
        await this.refresh(entry);
        await this.save();
        this.changed();
        return { machine: this.record(entry) };
    }

    async remove(body) {
        const entry = this.get(body.id);
        this.entries.delete(entry.id);
        await this.save();
        this.emit('removed', entry.id);
        this.changed();
        return { ok: true };
    }

    async update(body) {
        const entry = this.get(body.id);
        if (body.name !== undefined) entry.name = checkName(body.name);
        let recheck = false;
        if (body.key === null) {
            recheck = entry.key !== undefined;
            entry.key = undefined;
        } else if (body.key !== undefined) {
            entry.key = checkKey(body.key);
            recheck = true;
        }
        await this.save();
        this.changed();
        if (recheck) await this.refresh(entry, { fresh: true });
        return { machine: this.record(entry) };
    }

    // Every machine's model list, read again now, all at once.
    async check() {
        await Promise.all([...this.entries.values()].map((e) => this.refresh(e)));
        return this.list();
    }

    // The model list records of every machine, after this computer's own.
    models() {
        const out = [];
        for (const e of this.entries.values()) {
            const backend = kindOf(e.address);
            for (const id of e.models) {
                const m = { id: PREFIX + e.id + '/' + id, name: id, backend, hostName: e.name, engine: 'remote' };
                if (!e.reachable) {
                    m.unreachable = true;
                    if (e.problem !== undefined) m.error = e.problem;
                }
                out.push(m);
            }
        }
        return out;
    }

    // The machine and its model for a listed id, or undefined.
    find(id) {
        if (!Machines.isId(id)) return undefined;
        const rest = id.slice(PREFIX.length);
        const slash = rest.indexOf('/');
        const entry = this.entries.get(rest.slice(0, slash));
        if (!entry) return undefined;
        return { machine: entry, model: rest.slice(slash + 1) };
    }

    static isId(id) {
        return typeof id === 'string' && id.startsWith(PREFIX) && id.indexOf('/', PREFIX.length) > PREFIX.length;
    }
}

module.exports = { Machines, normaliseAddress, kindOf, isLocalNetwork, isThisComputer };

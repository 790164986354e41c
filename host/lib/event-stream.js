'use strict';
// The page's one event stream: each open page holds GET /api/events and hears the engine state,
// the drafters, the API server status and the model list, each only when it really changed, so a
// page at rest needs no polling and no work. Changes are coalesced to one look per turn of the
// event loop however many notifications arrive in it, and a look reads only the kinds its
// notices named. A list kind (the models) is sent whole when a page opens and when most of it
// changed; otherwise only the records that changed go, as its delta kind.

const { recordTexts } = require('./json-text');

const DEFAULT_HEARTBEAT_MS = 30000;
// A list whose changes touch more than this share of it is sent whole again.
const WHOLESALE = 0.5;

function frame(kind, value) {
    return `event: ${kind}\ndata: ${JSON.stringify(value)}\n\n`;
}

function textFrame(kind, json) {
    return `event: ${kind}\ndata: ${json}\n\n`;
}

// A list kind's value as read: its records by key, in order, each with its text, and the frame
// of the whole list, made only when some page needs it. The records are encoded in slices.
async function readList(kind, shape, value) {
    const records = value && Array.isArray(value[shape.items]) ? value[shape.items] : [];
    const encoded = await recordTexts(records);
    const ids = [];
    const texts = new Map();
    for (const [i, record] of records.entries()) {
        const id = record && record[shape.key];
        if (typeof id !== 'string' || texts.has(id)) continue;
        ids.push(id);
        texts.set(id, encoded[i]);
    }
    let whole;
    return {
        ids,
        texts,
        whole() {
            if (whole === undefined) {
                const others = value && typeof value === 'object' ? Object.keys(value).filter((k) => k !== shape.items) : [];
                whole = others.length === 0
                    ? textFrame(kind, `{"${shape.items}":[${ids.map((id) => texts.get(id)).join(',')}]}`)
                    : frame(kind, value);
            }
            return whole;
        },
    };
}

// What a page that was last sent `before` must be told of `now`: nothing, the delta, or the
// whole list (null). The delta names the changed and the new records, the keys that went, and
// where each new record stands in the list; the records that stay keep their order, else the
// list goes whole.
function listDelta(before, now) {
    const removed = before.ids.filter((id) => !now.texts.has(id));
    const changed = [];
    const at = {};
    let kept = 0;
    for (const [i, id] of now.ids.entries()) {
        const old = before.texts.get(id);
        if (old === undefined) {
            changed.push(id);
            at[id] = i;
            continue;
        }
        if (old !== now.texts.get(id)) changed.push(id);
        // The records both lists hold must come in the same order.
        while (kept < before.ids.length && !now.texts.has(before.ids[kept])) kept++;
        if (before.ids[kept] !== id) return null;
        kept++;
    }
    if (removed.length === 0 && changed.length === 0) return undefined;
    if (removed.length + changed.length > WHOLESALE * Math.max(now.ids.length, before.ids.length)) return null;
    return `{"changed":[${changed.map((id) => now.texts.get(id)).join(',')}],` +
        `"removed":${JSON.stringify(removed)},"at":${JSON.stringify(at)}}`;
}

class EventStream {
    // `sources` maps each event kind to a function returning its current value; `lists` names
    // the kinds whose value is a list of keyed records, as { items, key, delta }: the member
    // holding the records, the member naming each, and the kind its changes are sent as.
    // `heartbeatMs` spaces the keep-alive comments that let a page tell a silent stream from a
    // dead one.
    constructor({ sources, lists = {}, heartbeatMs = DEFAULT_HEARTBEAT_MS, log = () => {} }) {
        this.sources = sources;
        this.lists = lists;
        this.heartbeatMs = heartbeatMs;
        this.log = log;
        // Each open reply, with what it was last sent of each kind.
        this.clients = new Map();
        this.pending = undefined;
        this.looking = undefined;
        this.again = false;
        // The kinds the notices since the last look named.
        this.due = new Set();
        this.heartbeat = undefined;
    }

    // Something may have changed: the kinds given, or any. The look happens once, after the
    // current turn (and once more after a look that was under way when the notice came).
    changed(kinds = Object.keys(this.sources)) {
        // With no page listening there is no one to tell; the next page is told everything.
        if (this.clients.size === 0) return;
        for (const kind of kinds) if (kind in this.sources) this.due.add(kind);
        if (this.looking) {
            this.again = true;
            return;
        }
        if (this.pending) return;
        this.pending = setImmediate(() => {
            this.pending = undefined;
            this.flush();
        });
    }

    // Reads the due sources (a source may answer with a promise) and sends each page the kinds
    // whose value differs from what it was last sent, in one write per page.
    async flush() {
        if (this.looking) {
            this.again = true;
            return this.looking;
        }
        this.looking = (async () => {
            do {
                this.again = false;
                const due = this.due;
                this.due = new Set();
                const read = [];
                for (const [kind, source] of Object.entries(this.sources)) {
                    if (!due.has(kind)) continue;
                    let value;
                    try {
                        value = await source();
                    } catch (err) {
                        this.log(`event source ${kind} failed: ${err.message}`);
                        continue;
                    }
                    if (value === undefined) value = null;
                    const shape = this.lists[kind];
                    read.push(shape ? { kind, shape, list: await readList(kind, shape, value) } : { kind, text: frame(kind, value) });
                }
                for (const [res, sent] of this.clients) {
                    let out = '';
                    for (const { kind, shape, list, text } of read) {
                        if (!shape) {
                            if (sent.get(kind) === text) continue;
                            sent.set(kind, text);
                            out += text;
                            continue;
                        }
                        const before = sent.get(kind);
                        const delta = before ? listDelta(before, list) : null;
                        if (delta === undefined) continue;
                        sent.set(kind, list);
                        out += delta === null ? list.whole() : textFrame(shape.delta, delta);
                    }
                    if (out) res.write(out);
                }
            } while (this.again);
        })();
        try {
            await this.looking;
        } finally {
            this.looking = undefined;
        }
        return undefined;
    }

    // Resolves once no look is due or under way: what a page was told on attaching has been sent.
    async idle() {
        while (this.pending || this.looking) await (this.looking ?? new Promise(setImmediate));
    }

    // Takes over one GET /api/events reply for as long as the page keeps it open. The page is
    // listening before anything is read for it, so a change made while its first values are
    // read (a slow model-folder scan) brings another look instead of being missed.
    attach(req, res) {
        if (res.destroyed) return;
        res.writeHead(200, {
            'content-type': 'text/event-stream; charset=utf-8',
            'cache-control': 'no-store',
        });
        if (res.socket) res.socket.setNoDelay(true);
        res.write(frame('hello', { heartbeatMs: this.heartbeatMs }));
        this.clients.set(res, new Map());
        res.on('close', () => this.detach(res));
        if (!this.heartbeat) {
            this.heartbeat = setInterval(() => {
                for (const client of this.clients.keys()) client.write(': heartbeat\n\n');
            }, this.heartbeatMs);
            this.heartbeat.unref();
        }
        // Nothing has been sent to this page yet, so the next look tells it everything.
        this.changed();
    }

    detach(res) {
        this.clients.delete(res);
        if (this.clients.size === 0) {
            clearInterval(this.heartbeat);
            this.heartbeat = undefined;
        }
    }

    // Ends every open stream; pages reconnect on their own.
    close() {
        for (const res of [...this.clients.keys()]) res.end();
    }
}

module.exports = { EventStream, DEFAULT_HEARTBEAT_MS };

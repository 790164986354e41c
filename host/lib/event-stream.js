'use strict';
// The page's one event stream: each open page holds GET /api/events and hears the engine state,
// the drafters, the API server status and the model list, each only when it really changed, so a
// page at rest needs no polling and no work. Changes are coalesced to one look per turn of the
// event loop however many notifications arrive in it.

const DEFAULT_HEARTBEAT_MS = 30000;

function frame(kind, value) {
    return `event: ${kind}\ndata: ${JSON.stringify(value)}\n\n`;
}

class EventStream {
    // `sources` maps each event kind to a function returning its current value; `heartbeatMs`
    // spaces the keep-alive comments that let a page tell a silent stream from a dead one.
    constructor({ sources, heartbeatMs = DEFAULT_HEARTBEAT_MS, log = () => {} }) {
        this.sources = sources;
        this.heartbeatMs = heartbeatMs;
        this.log = log;
        // Each open reply, with what it was last sent of each kind.
        this.clients = new Map();
        this.pending = undefined;
        this.looking = undefined;
        this.again = false;
        this.heartbeat = undefined;
    }

    // Something may have changed; the look happens once, after the current turn (and once more
    // after a look that was under way when the notice came).
    changed() {
        // With no page listening there is no one to tell; the next page is told everything.
        if (this.clients.size === 0) return;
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

    // Reads every source (a source may answer with a promise) and sends each page the kinds whose
    // value differs from what it was last sent, in one write per page.
    async flush() {
        if (this.looking) {
            this.again = true;
            return this.looking;
        }
        this.looking = (async () => {
            do {
                this.again = false;
                const frames = [];
                for (const [kind, read] of Object.entries(this.sources)) {
                    let value;
                    try {
                        value = await read();
                    } catch (err) {
                        this.log(`event source ${kind} failed: ${err.message}`);
                        continue;
                    }
                    frames.push([kind, frame(kind, value === undefined ? null : value)]);
                }
                for (const [res, sent] of this.clients) {
                    let out = '';
                    for (const [kind, text] of frames) {
                        if (sent.get(kind) === text) continue;
                        sent.set(kind, text);
                        out += text;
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

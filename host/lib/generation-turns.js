'use strict';
// Replies take turns: one runs at a time, later ones wait, and any of them can be cut short,
// by the engine (stop, a switched model, shutting down) or by the caller's own signal.

// Resolves once `promise` settles; rejects with the signal's reason if it aborts first.
function abortable(promise, signal) {
    return new Promise((resolve, reject) => {
        if (signal.aborted) return reject(signal.reason);
        const onAbort = () => reject(signal.reason);
        signal.addEventListener('abort', onAbort, { once: true });
        promise.then(() => {
            signal.removeEventListener('abort', onAbort);
            resolve();
        });
    });
}

class GenerationTurns {
    constructor() {
        this.running = new Set();
        this.tail = Promise.resolve();
    }

    // How many replies hold or wait for a turn.
    get size() {
        return this.running.size;
    }

    abortAll(reason) {
        for (const ctl of this.running) ctl.abort(reason);
    }

    // Resolves once every turn taken so far is over.
    idle() {
        return this.tail;
    }

    // A turn after every one taken before. The caller's `outer` signal cuts it short with
    // `stopReason()`. The caller must call leave() and then release(), in a finally.
    take(outer, stopReason) {
        const ctl = new AbortController();
        const onOuterAbort = () => ctl.abort(stopReason());
        if (outer) {
            if (outer.aborted) onOuterAbort();
            else outer.addEventListener('abort', onOuterAbort, { once: true });
        }
        this.running.add(ctl);
        const prev = this.tail;
        let release;
        const mine = new Promise((r) => (release = r));
        this.tail = prev.then(() => mine);
        return {
            signal: ctl.signal,
            abort: (reason) => ctl.abort(reason),
            // Resolves when the turns before are over; rejects with the reason if cut short first.
            ready: async () => {
                await abortable(prev, ctl.signal);
                if (ctl.signal.aborted) throw ctl.signal.reason;
            },
            // No longer cut short by the engine or the outer signal.
            leave: () => {
                if (outer) outer.removeEventListener('abort', onOuterAbort);
                this.running.delete(ctl);
            },
            // The next turn may start.
            release: () => release(),
        };
    }
}

module.exports = { GenerationTurns };

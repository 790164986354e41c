'use strict';
// What both engines share about writing replies: the text of a message's content, and the
// bookkeeping around each reply (its turn, how many are being written, stopping them).
const { EngineError } = require('./engine-error');
const { GenerationTurns } = require('./generation-turns');

// A message's content as plain text: a string, or the text parts of an array of parts.
function textOf(content) {
    if (typeof content === 'string') return content;
    if (Array.isArray(content)) {
        return content.map((part) => (part && typeof part.text === 'string' ? part.text : '')).join('\n');
    }
    return '';
}

// A message as the model reads it: its text, then each attached document's.
function messageText(m) {
    let text = textOf(m.content);
    if (Array.isArray(m.documents)) {
        for (const d of m.documents) {
            if (d && typeof d.text === 'string') text += `\n\n[Document: ${String(d.name || 'untitled')}]\n${d.text}`;
        }
    }
    return text;
}

const stopped = () => new EngineError('Stopped.', 499, 'stopped');
const noModel = () => new EngineError('No model is loaded. Load one first.', 409);

class Generations {
    // `engine` hears 'generation' (true as a reply starts writing, false as it ends) and its
    // changed() then, so its state's "generating" is sent.
    constructor(engine) {
        this.engine = engine;
        this.turns = new GenerationTurns();
        this.active = 0;
    }

    get generating() {
        return this.active > 0;
    }

    abortAll(reason) {
        this.turns.abortAll(reason);
    }

    // Resolves once every reply begun so far is over.
    idle() {
        return this.turns.idle();
    }

    stop() {
        const n = this.turns.size;
        this.turns.abortAll(stopped());
        return { ok: true, stopped: n };
    }

    // One reply, after those before it. `ready()` says whether the engine can write, asked
    // before and again once the turn comes; `write(turn)` yields the reply's tokens. A reply
    // cut short throws the engine's reason (stopped, switched, unloaded, closing).
    async *run(signal, ready, write) {
        if (!ready()) throw noModel();
        const turn = this.turns.take(signal, stopped);
        let started = false;
        try {
            await turn.ready();
            if (!ready()) throw noModel();
            started = true;
            this.active++;
            this.engine.emit('generation', true);
            this.engine.changed();
            yield* write(turn);
        } catch (err) {
            if (turn.signal.aborted && turn.signal.reason instanceof EngineError) throw turn.signal.reason;
            throw err;
        } finally {
            turn.leave();
            turn.release();
            if (started) {
                this.active--;
                this.engine.emit('generation', false);
                this.engine.changed();
            }
        }
    }
}

module.exports = { Generations, textOf, messageText, stopped };

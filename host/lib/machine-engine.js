'use strict';
// The engine for a model on another machine: loading it asks the machine whether it still
// serves the model, a reply streams from the machine's /v1/chat/completions (or
// /v1/completions), and any fault there puts the engine in the error state with the machine's
// sentence, while the other engines go on as before.
const { EventEmitter } = require('node:events');
const { EngineError } = require('./engine-error');
const { Generations, messageText } = require('./generation');
const { MachineError } = require('./machine-client');
const { kindOf } = require('./machines');

// The conversation as an OpenAI-style server reads it: attached documents become text.
function wireMessages(messages) {
    const out = [];
    for (const m of Array.isArray(messages) ? messages : []) {
        if (!m || typeof m !== 'object') continue;
        const text = messageText(m);
        const role = m.role === 'system' || m.role === 'assistant' ? m.role : 'user';
        out.push({ role, content: text });
    }
    return out;
}

function samplingBody({ maxTokens, stop, temperature, topP, seed }) {
    const body = {};
    if (Number.isInteger(maxTokens) && maxTokens > 0) body.max_tokens = maxTokens;
    if (Array.isArray(stop) && stop.length) body.stop = stop;
    if (temperature !== undefined) body.temperature = temperature;
    if (topP !== undefined) body.top_p = topP;
    if (seed !== undefined) body.seed = seed;
    return body;
}

// Tokens a model may write that are not sent as text (its reasoning, say).
const MAX_UNSENT_TOKENS = 32768;

class MachineEngine extends EventEmitter {
    constructor({ machines, log = () => {} }) {
        super();
        this.machines = machines;
        this.log = log;
        this.status = 'idle';
        this.message = undefined;
        this.model = undefined; // { id, name, machineId, remoteId }
        this.gpuMode = undefined;
        this.loadSeq = 0;
        this.generations = new Generations(this);
        machines.on('removed', (id) => {
            if (this.model && this.model.machineId === id) this.unload();
        });
    }

    get generating() {
        return this.generations.generating;
    }

    changed() {
        this.emit('change');
    }

    // The machine of the loaded model as it stands now (its name and key may have changed).
    machine() {
        return this.model ? this.machines.entries.get(this.model.machineId) : undefined;
    }

    state() {
        const s = { status: this.status, generating: this.generating, demo: false };
        if (this.message !== undefined) {
            s.message = this.message;
            if (this.status === 'error') s.error = this.message;
        }
        if (this.model) {
            const machine = this.machine();
            s.model = { id: this.model.id, name: this.model.name, backend: this.model.backend };
            s.model.hostName = machine ? machine.name : this.model.hostName;
            if (this.gpuMode !== undefined) s.gpuMode = this.gpuMode;
        }
        return s;
    }

    fail(message) {
        this.status = 'error';
        this.message = message;
        this.changed();
    }

    // Selects `id` (a listed machine model) and asks its machine whether it still serves it.
    load(id, { gpuMode } = {}) {
        const found = this.machines.find(id);
        if (!found) throw new EngineError('There is no model ' + JSON.stringify(id) + '.', 404);
        const { machine, model } = found;
        this.generations.abortAll(new EngineError('The model was switched.', 409, 'switched'));
        const seq = ++this.loadSeq;
        this.model = { id, name: model, machineId: machine.id, hostName: machine.name, backend: kindOf(machine.address) };
        this.gpuMode = gpuMode;
        this.status = 'loading';
        this.message = undefined;
        this.machines.refresh(machine).then((entry) => {
            if (seq !== this.loadSeq) return;
            if (entry.problem !== undefined) return this.fail(entry.problem);
            if (!entry.models.includes(model)) return this.fail(`${entry.name} does not serve ${model} any more.`);
            this.status = 'ready';
            this.changed();
        }).catch((err) => this.log('could not load a model of another machine: ' + err.message));
        this.changed();
        return this.state();
    }

    unload() {
        this.loadSeq++;
        this.generations.abortAll(new EngineError('The model was unloaded.', 409, 'unloaded'));
        this.status = 'idle';
        this.model = undefined;
        this.message = undefined;
        this.gpuMode = undefined;
        this.changed();
        return this.state();
    }

    stop() {
        return this.generations.stop();
    }

    // `options.onUsage` hears the machine's own token counts when it sends them.
    async *generate(messages, options = {}) {
        yield* this.reply('/v1/chat/completions', { messages: wireMessages(messages) }, options,
            (choice) => choice.delta && typeof choice.delta.content === 'string' ? choice.delta.content : undefined);
    }

    async *complete(prompt, options = {}) {
        yield* this.reply('/v1/completions', { prompt: String(prompt) }, options,
            (choice) => typeof choice.text === 'string' ? choice.text : undefined);
    }

    // The machine counts the tokens; they are known once it has answered (onUsage).
    countTokens() {
        return undefined;
    }

    promptTokens() {
        return undefined;
    }

    async *reply(path, input, options, pieceOf) {
        yield* this.generations.run(options.signal, () => this.status === 'ready' && this.machine() !== undefined,
            (turn) => this.write(path, input, options, pieceOf, turn));
    }

    // One piece per chunk the machine sends; when it reports more tokens than it sent chunks,
    // the rest follow as empty pieces, so counts and rates are the model's own. A count beyond
    // what the reply could hold (over its max_tokens, or far over what came) is not believed:
    // each empty piece is an event to the page, and a machine must not make the host write
    // them without end.
    async *write(path, input, options, pieceOf, turn) {
        const machine = this.machine();
        const seq = this.loadSeq;
        const body = { model: this.model.name, ...input, ...samplingBody(options),
                       stream_options: { include_usage: true } };
        let count = 0;
        let usage;
        try {
            for await (const chunk of this.machines.client(machine).stream(path, body, { signal: turn.signal })) {
                if (chunk && chunk.usage && Number.isSafeInteger(chunk.usage.completion_tokens)) usage = chunk.usage;
                const choice = chunk && Array.isArray(chunk.choices) ? chunk.choices[0] : undefined;
                const piece = choice ? pieceOf(choice) : undefined;
                if (piece === undefined || piece === '') continue;
                count++;
                yield piece;
            }
        } catch (err) {
            if (turn.signal.aborted) throw turn.signal.reason;
            const sentence = err instanceof MachineError ? err.message : `${machine.name} stopped answering in the middle of the reply.`;
            this.machines.heard(machine, sentence);
            if (seq === this.loadSeq) this.fail(sentence);
            throw new EngineError(sentence, 502, 'machine');
        }
        this.machines.heard(machine, undefined);
        const most = Number.isInteger(options.maxTokens) && options.maxTokens > 0 ? options.maxTokens : count + MAX_UNSENT_TOKENS;
        if (usage && usage.completion_tokens <= Math.max(most, count)) {
            for (let n = count; n < usage.completion_tokens; n++) yield '';
            if (typeof options.onUsage === 'function') options.onUsage(usage);
        }
    }

    close() {
        this.loadSeq++;
        this.generations.abortAll(new EngineError('The host is shutting down.', 503, 'closing'));
    }
}

module.exports = { MachineEngine, wireMessages };

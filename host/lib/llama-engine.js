'use strict';
// The real engine: GGUF models run by llama.cpp through node-llama-cpp, with the same state,
// load, unload, stop and generate operations as the demo engine. Only the prebuilt binaries in
// node_modules are used; nothing is downloaded or compiled at run time.
const { EventEmitter } = require('node:events');
const os = require('node:os');
const path = require('node:path');
const { EngineError } = require('./engine-error');
const { Generations, messageText, stopped } = require('./generation');
const { readGguf } = require('./gguf');
const { threadCount, maxThreadCount } = require('./threads');

const MAX_CONTEXT = 4096;

// Why real models cannot run on this Node.js, or undefined when they can.
function runtimeProblem(version = process.versions.node) {
    const major = Number(String(version).split('.')[0]);
    if (major >= 20) return undefined;
    return `Real models are off: llama.cpp needs Node.js 20 or newer and this host runs on Node.js ${version}, ` +
        'so the demo engine answers.';
}

// The conversation in node-llama-cpp's history form, ending with the reply to be written.
function chatHistory(messages) {
    const history = [];
    for (const m of Array.isArray(messages) ? messages : []) {
        if (!m || typeof m !== 'object') continue;
        const text = messageText(m);
        if (m.role === 'system') history.push({ type: 'system', text });
        else if (m.role === 'assistant') history.push({ type: 'model', response: [text] });
        else history.push({ type: 'user', text });
    }
    history.push({ type: 'model', response: [] });
    return history;
}

class LlamaEngine extends EventEmitter {
    // `threads` fixes the thread count; without it each load takes the count for the machine's
    // state then (threads.js).
    constructor({ log = () => {}, threads, importer = () => import('node-llama-cpp') } = {}) {
        super();
        this.log = log;
        this.threads = threads;
        this.importer = importer;
        this.problem = runtimeProblem();
        this.lib = undefined;
        this.llama = undefined;
        this.ready = undefined;
        this.status = 'idle';
        this.message = undefined;
        this.percent = undefined;
        this.model = undefined;
        this.gpuMode = undefined;
        this.loaded = undefined; // { model, context, chat }
        this.loadCtl = undefined;
        this.loadSeq = 0;
        this.generations = new Generations(this);
    }

    // Loads llama.cpp's binding once. Resolves either way; `problem` says why it is unavailable.
    start() {
        if (!this.ready) this.ready = this.problem ? Promise.resolve() : this.open();
        return this.ready;
    }

    async open() {
        try {
            this.lib = await this.importer();
            this.llama = await this.lib.getLlama({
                build: 'never',
                usePrebuiltBinaries: true,
                skipDownload: true,
                progressLogs: false,
                gpu: 'auto',
                maxThreads: this.threads ?? maxThreadCount(),
                logLevel: this.lib.LlamaLogLevel.error,
                logger: (level, message) => this.log('llama.cpp: ' + String(message).trimEnd()),
            });
            this.log(`llama.cpp ready (${this.llama.gpu || 'CPU'}, up to ${this.llama.maxThreads} threads)`);
        } catch (err) {
            this.problem = 'Real models are off: llama.cpp could not start on this computer ' +
                `(${firstLine(err)}), so the demo engine answers.`;
            this.log(this.problem);
        }
    }

    get available() {
        return this.llama !== undefined;
    }

    get generating() {
        return this.generations.generating;
    }

    state() {
        const s = { status: this.status, generating: this.generating, demo: false };
        if (this.message !== undefined) s.message = this.message;
        if (this.status === 'loading' && this.percent !== undefined) s.percent = this.percent;
        if (this.model) {
            const m = this.model;
            s.model = { id: m.id, name: m.name, backend: 'local' };
            if (m.quant !== undefined) s.model.quant = m.quant;
            if (this.gpuMode !== undefined) s.gpuMode = this.gpuMode;
            if (this.status !== 'error') s.drafters = { loaded: { engine: 'llama.cpp' } };
        }
        return s;
    }

    changed() {
        this.emit('change');
    }

    // Starts loading `entry` (a LocalModels entry) and answers the loading state at once.
    load(entry, { gpuMode } = {}) {
        this.release(new EngineError('The model was switched.', 409, 'switched'));
        const seq = ++this.loadSeq;
        this.model = entry;
        this.gpuMode = gpuMode;
        this.status = 'loading';
        this.percent = 0;
        this.message = undefined;
        const ctl = new AbortController();
        this.loadCtl = ctl;
        this.run(entry, gpuMode, seq, ctl.signal).catch((err) => {
            if (seq !== this.loadSeq) return;
            this.fail(describeLoadError(entry, err));
        });
        this.changed();
        return this.state();
    }

    fail(message) {
        this.loadCtl = undefined;
        this.status = 'error';
        this.percent = undefined;
        this.message = message;
        this.log('model load failed: ' + message);
        this.changed();
    }

    async run(entry, gpuMode, seq, signal) {
        const label = entry.name || path.basename(entry.file);
        if (entry.error) throw new EngineError(`${label} is not a usable model: ${entry.error}.`);
        await this.start();
        if (seq !== this.loadSeq) return;
        if (!this.available) throw new EngineError(this.problem);
        let info;
        try {
            info = await readGguf(entry.file, { tensors: true });
        } catch (err) {
            throw new EngineError(`${label} is not a usable model: ${err.message}.`);
        }
        if (info.size > os.totalmem()) {
            throw new EngineError(`${label} is too large for this computer: it needs ${gib(info.size)} of memory ` +
                `and there is ${gib(os.totalmem())} in all.`);
        }
        const offload = this.llama.supportsGpuOffloading;
        this.gpuMode = offload ? gpuMode : 'cpu';
        const gpuLayers = !offload || gpuMode === 'cpu' ? 0 : gpuMode === 'gpu' ? 'max' : 'auto';
        const model = await this.llama.loadModel({
            modelPath: entry.file,
            gpuLayers,
            loadSignal: signal,
            onLoadProgress: (fraction) => {
                if (seq !== this.loadSeq || this.status !== 'loading') return;
                const percent = Math.round(Math.min(1, fraction) * 950) / 10;
                if (percent > this.percent) {
                    this.percent = percent;
                    this.changed();
                }
            },
        });
        if (seq !== this.loadSeq) return void model.dispose().catch(() => {});
        let context;
        try {
            const threads = Math.min(this.threads ?? threadCount(), this.llama.maxThreads || Infinity);
            context = await model.createContext({
                contextSize: Math.min(model.trainContextSize || MAX_CONTEXT, MAX_CONTEXT),
                threads,
            });
            this.log(`${label} runs on ${threads} threads`);
        } catch (err) {
            await model.dispose().catch(() => {});
            throw err;
        }
        if (seq !== this.loadSeq) {
            await context.dispose().catch(() => {});
            return void model.dispose().catch(() => {});
        }
        const sequence = context.getSequence();
        const chat = new this.lib.LlamaChat({ contextSequence: sequence, autoDisposeSequence: false });
        const completion = new this.lib.LlamaCompletion({ contextSequence: sequence, autoDisposeSequence: false });
        this.loaded = { model, context, sequence, chat, completion };
        this.loadCtl = undefined;
        this.status = 'ready';
        this.percent = undefined;
        this.changed();
    }

    // Ends whatever is loaded or loading: running replies end with `reason`, memory is freed.
    release(reason) {
        this.loadSeq++;
        if (this.loadCtl) this.loadCtl.abort(reason);
        this.loadCtl = undefined;
        this.generations.abortAll(reason);
        const loaded = this.loaded;
        this.loaded = undefined;
        if (loaded) {
            // Wait for running replies to let go of the context before freeing it.
            this.generations.idle().then(async () => {
                loaded.chat.dispose();
                loaded.completion.dispose();
                await loaded.context.dispose();
                await loaded.model.dispose();
            }).catch((err) => this.log('could not free the model: ' + err.message));
        }
    }

    unload() {
        this.release(new EngineError('The model was unloaded.', 409, 'unloaded'));
        this.status = 'idle';
        this.model = undefined;
        this.percent = undefined;
        this.message = undefined;
        this.gpuMode = undefined;
        this.changed();
        return this.state();
    }

    stop() {
        return this.generations.stop();
    }

    // Streams the reply one model token at a time; a token whose text is not complete yet yields
    // an empty string, so counts and rates are the model's own. One reply runs at a time.
    // `options`: signal, maxTokens, and the sampling ones (stop, temperature, topP, seed).
    async *generate(messages, options = {}) {
        yield* this.generations.run(options.signal, () => this.status === 'ready' && this.loaded !== undefined,
            (turn) => this.write(options, turn, (sampling, onText) => this.loaded.chat.generateResponse(chatHistory(messages), {
                ...sampling,
                onResponseChunk: (chunk) => {
                    if (chunk.type === undefined) onText(chunk.text);
                },
            })));
    }

    // The same for plain text to be continued, with no chat template around it.
    async *complete(prompt, options = {}) {
        yield* this.generations.run(options.signal, () => this.status === 'ready' && this.loaded !== undefined,
            (turn) => this.write(options, turn, (sampling, onText) => this.loaded.completion.generateCompletion(String(prompt), {
                ...sampling,
                onTextChunk: onText,
            })));
    }

    // Tokens of `text` by the loaded model's tokenizer; of a conversation, those of the prompt the
    // model reads for it (its chat template included).
    countTokens(text) {
        if (!this.loaded) throw noModelLoaded();
        return this.loaded.model.tokenize(String(text)).length;
    }

    promptTokens(messages) {
        if (!this.loaded) throw noModelLoaded();
        const { contextText } = this.loaded.chat.chatWrapper.generateContextState({ chatHistory: chatHistory(messages) });
        return contextText.tokenize(this.loaded.model.tokenizer).length;
    }

    async *write({ maxTokens, stop, temperature, topP, seed }, turn, begin) {
        // Token counts come from onToken and the sequence's meter, text from the text callback,
        // which may lag a token behind; one slot stays in reserve so the text always has a token.
        let slots = 0;
        let text = '';
        let wake;
        let finished = false;
        let failure;
        try {
            const { sequence } = this.loaded;
            const before = sequence.tokenMeter.usedOutputTokens;
            let counted = 0;
            const sampling = {
                // A reply without a limit stops at half the context, before the window must shift.
                maxTokens: Number.isInteger(maxTokens) && maxTokens > 0
                    ? maxTokens : Math.max(1, Math.floor(this.loaded.context.contextSize / 2)),
                signal: turn.signal,
                stopOnAbortSignal: true,
                onToken: (tokens) => {
                    slots += tokens.length;
                    counted += tokens.length;
                    if (wake) wake();
                },
            };
            if (Array.isArray(stop) && stop.length) sampling.customStopTriggers = stop;
            if (temperature !== undefined) sampling.temperature = temperature;
            if (topP !== undefined) sampling.topP = topP;
            if (seed !== undefined) sampling.seed = seed;
            const done = begin(sampling, (chunk) => (text += chunk));
            done.then(() => {}, (err) => (failure = err)).finally(() => {
                // Tokens held back as a possible stop text and then dropped were still generated.
                slots += Math.max(0, sequence.tokenMeter.usedOutputTokens - before - counted);
                finished = true;
                if (wake) wake();
            });
            for (;;) {
                while (slots > 1 || (finished && slots > 0)) {
                    slots--;
                    const piece = text;
                    text = '';
                    yield piece;
                }
                if (finished) break;
                await new Promise((r) => (wake = r));
                wake = undefined;
            }
            if (turn.signal.aborted) throw turn.signal.reason;
            if (failure) throw new EngineError('The reply failed: ' + firstLine(failure), 500);
        } finally {
            if (!finished) {
                // The consumer left early: let the native side finish before the next reply.
                turn.abort(stopped());
                turn.leave();
                await new Promise((r) => {
                    wake = r;
                    if (finished) r();
                });
            }
        }
    }

    close() {
        this.release(new EngineError('The host is shutting down.', 503, 'closing'));
    }
}

const noModelLoaded = () => new EngineError('No model is loaded. Load one first.', 409);

function firstLine(err) {
    return String((err && err.message) || err).split('\n')[0];
}

function gib(bytes) {
    return (bytes / 1024 ** 3).toFixed(1) + ' GB';
}

function describeLoadError(entry, err) {
    if (err instanceof EngineError) return err.message;
    return `${entry.name || path.basename(entry.file)} could not load: ${firstLine(err)}`;
}

module.exports = { LlamaEngine, runtimeProblem, threadCount, chatHistory };

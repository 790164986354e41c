'use strict';
// The built-in demo engine. It behaves like an inference server - loads with progress, streams
// tokens at a realistic rate, fails, unloads, fetches drafter models - without running a model.
// A real engine replaces it by providing the same five operations: state(), models(),
// load(id, options), unload(), generate(messages, options), plus startDrafters(id) and stop().
const { EventEmitter } = require('node:events');
const timers = require('node:timers/promises');
const { CATALOGUE, listed } = require('./catalogue');
const { EngineError } = require('./engine-error');
const { Generations, textOf } = require('./generation');

function hashText(text) {
    let h = 2166136261;
    for (let i = 0; i < text.length; i++) {
        h ^= text.charCodeAt(i);
        h = Math.imul(h, 16777619) >>> 0;
    }
    return h;
}

function lastPiece(name) {
    const pieces = String(name).split('/').filter((p) => p !== '');
    return pieces.length ? pieces[pieces.length - 1] : String(name);
}

const POOL = [
    'Every word of it is picked by a fixed rule from what you typed, so the same question always gets the same answer.',
    'The model list, the loading progress and the drafter downloads are simulated as well, which makes every state of the menu in the system tray easy to see.',
    'Attach a document and the reply will name it, which is a quick way to check that the attachment reached the backend.',
    'Switch on the local API server in the Server tab and any OpenAI-style client can talk to this same engine.',
    'Stopping a reply halfway works too: the mark in the system tray stops sweeping the moment the stream ends.',
    'Replies are streamed token by token over server-sent events, exactly as a real backend would send them.',
    'Nothing you type leaves this computer; the page and its backend talk only over the loopback address.',
    'Load the damaged Phi model to see how a failed load looks, or a Qwen model to try the drafter download.',
];

// The deterministic reply to a conversation.
function composeReply(messages, modelName) {
    const list = Array.isArray(messages) ? messages : [];
    const user = [...list].reverse().find((m) => m && m.role === 'user');
    const prompt = user ? textOf(user.content).trim() : '';
    const docs = user && Array.isArray(user.documents) ? user.documents : [];
    const h = hashText(prompt + '\u0001' + list.length);
    const parts = [`This is the demo engine standing in for ${lastPiece(modelName)}.`];
    if (prompt) {
        const oneLine = prompt.replace(/\s+/g, ' ');
        const snippet = oneLine.length > 80 ? oneLine.slice(0, 79) + '\u2026' : oneLine;
        parts.push(`You wrote \u201c${snippet}\u201d.`);
    } else {
        parts.push('Your message was empty.');
    }
    if (docs.length) {
        const names = docs.map((d) => String((d && d.name) || 'untitled')).join(', ');
        const words = docs.reduce(
            (n, d) => n + (String((d && d.text) || '').match(/\S+/g) || []).length, 0);
        parts.push(`I can see ${docs.length} attached document${docs.length === 1 ? '' : 's'} ` +
            `(${names}) with ${words} word${words === 1 ? '' : 's'} in all.`);
    }
    for (let i = 0; i < 3; i++) parts.push(POOL[(h + i * 3) % POOL.length]);
    return parts.join(' ');
}

function tokenize(text) {
    return text.match(/\s*\S+/g) || [];
}

// A reply carried on with the pool's sentences, a paragraph every four, to `count` tokens: the
// long replies that benchmarks and tests of the page stream.
function lengthen(reply, count) {
    let tokens = tokenize(reply);
    if (!(count > 0)) return tokens;
    const h = hashText(reply);
    for (let i = 0; tokens.length < count; i++) {
        tokens = tokens.concat(tokenize((i % 4 === 0 ? '\n\n' : ' ') + POOL[(h + i) % POOL.length]));
    }
    return tokens.slice(0, count);
}

class DemoEngine extends EventEmitter {
    constructor({ catalogue = CATALOGUE, loadMs = 3000, tokenMs = 33, drafterMs = 8000, replyTokens = 0 } = {}) {
        super();
        this.catalogue = catalogue;
        this.loadMs = loadMs;
        this.tokenMs = tokenMs;
        this.replyTokens = replyTokens;
        this.drafterMs = drafterMs;
        this.status = 'idle';
        this.message = undefined;
        this.percent = undefined;
        this.model = undefined;
        this.gpuMode = undefined;
        this.loadTimer = undefined;
        this.generations = new Generations(this);
        this.drafters = new Map();
        for (const entry of catalogue) {
            if (entry.drafters) this.drafters.set(entry.id, { ...entry.drafters, inUse: false });
        }
        this.jobs = [];
        this.jobTimer = undefined;
        this.jobSeq = 0;
    }

    find(id) {
        return this.catalogue.find((m) => m.id === id);
    }

    get generating() {
        return this.generations.generating;
    }

    models() {
        return { models: this.catalogue.map(listed) };
    }

    state() {
        const s = { status: this.status, generating: this.generating, demo: true };
        if (this.message !== undefined) s.message = this.message;
        if (this.status === 'loading' && this.percent !== undefined) s.percent = this.percent;
        if (this.model) {
            const m = this.model;
            s.model = { id: m.id, name: m.name, backend: m.backend || 'demo' };
            if (m.quant !== undefined) s.model.quant = m.quant;
            if (this.gpuMode !== undefined) s.gpuMode = this.gpuMode;
            if (this.status !== 'error') {
                const d = this.draftersRecord(m);
                if (d) s.drafters = d;
            }
        }
        return s;
    }

    draftersRecord(entry) {
        if (entry.engine === 'remote') return undefined;
        if (entry.engine !== 'quold') return { loaded: { engine: entry.engine } };
        const d = this.drafters.get(entry.id);
        const index = this.jobs.findIndex((j) => j.modelId === entry.id);
        if (index === 0) {
            const j = this.jobs[0];
            return {
                loaded: { engine: 'quold', state: 'building', gain: d.gain, download: j.total,
                          received: j.received, total: j.total },
                job: { active: true, id: j.id, received: j.received, total: j.total },
            };
        }
        if (index > 0) {
            const j = this.jobs[index];
            const ahead = this.find(this.jobs[0].modelId);
            return {
                loaded: { engine: 'quold', state: 'queued', gain: d.gain, download: j.total },
                job: { active: false, id: j.id, received: 0, total: j.total,
                       waiting: 'after ' + lastPiece(ahead ? ahead.name : this.jobs[0].modelId) },
            };
        }
        const loaded = { engine: 'quold' };
        if (d.state === 'downloaded') {
            loaded.state = d.inUse ? 'ready' : 'reload';
            loaded.gain = d.gain;
        } else {
            loaded.state = d.state;
            if (d.gain !== undefined) loaded.gain = d.gain;
            if (d.download !== undefined) loaded.download = d.download;
        }
        return { loaded };
    }

    changed() {
        this.emit('change');
    }

    cancelLoad() {
        if (this.loadTimer) clearInterval(this.loadTimer);
        this.loadTimer = undefined;
    }

    abortGenerations(reason) {
        this.generations.abortAll(reason);
    }

    load(id, { gpuMode } = {}) {
        const entry = this.find(id);
        if (!entry) throw new EngineError('There is no model ' + JSON.stringify(id) + '.', 404);
        this.cancelLoad();
        this.abortGenerations(new EngineError('The model was switched.', 409, 'switched'));
        this.model = entry;
        this.gpuMode = gpuMode;
        this.message = undefined;
        if (entry.needsKey) {
            this.status = 'error';
            this.percent = undefined;
            this.message = lastPiece(entry.name) + ' needs an OpenRouter API key.';
            this.changed();
            return this.state();
        }
        this.status = 'loading';
        this.percent = 0;
        const duration = Math.max(1, entry.backend ? this.loadMs / 4 : this.loadMs);
        const tick = Math.max(10, Math.round(duration / 25));
        const started = Date.now();
        this.loadTimer = setInterval(() => {
            const percent = Math.min(100, Math.round(((Date.now() - started) / duration) * 1000) / 10);
            if (entry.fails && percent >= entry.failsAt) {
                this.cancelLoad();
                this.status = 'error';
                this.percent = undefined;
                this.message = entry.fails;
            } else if (percent >= 100) {
                this.cancelLoad();
                this.status = 'ready';
                this.percent = undefined;
                const d = this.drafters.get(entry.id);
                if (d) d.inUse = d.state === 'downloaded';
            } else {
                this.percent = percent;
            }
            this.changed();
        }, tick);
        this.changed();
        return this.state();
    }

    unload() {
        this.cancelLoad();
        this.abortGenerations(new EngineError('The model was unloaded.', 409, 'unloaded'));
        const d = this.model && this.drafters.get(this.model.id);
        if (d) d.inUse = false;
        this.status = 'idle';
        this.model = undefined;
        this.percent = undefined;
        this.message = undefined;
        this.gpuMode = undefined;
        this.changed();
        return this.state();
    }

    startDrafters(id) {
        const entry = this.find(id);
        if (!entry) throw new EngineError('There is no model ' + JSON.stringify(id) + '.', 404);
        if (entry.engine !== 'quold') {
            throw new EngineError(lastPiece(entry.name) + ' does not run on quold, so it has no drafters.');
        }
        const d = this.drafters.get(entry.id);
        if (d.state === 'unsupported') {
            throw new EngineError('There are no drafters for ' + lastPiece(entry.name) + ' yet.');
        }
        const existing = this.jobs.find((j) => j.modelId === entry.id);
        if (d.state === 'downloaded' || existing) {
            return { ok: true, job: existing ? { id: existing.id } : undefined };
        }
        const job = { id: 'drafters-' + ++this.jobSeq, modelId: entry.id, received: 0, total: d.download };
        this.jobs.push(job);
        if (!this.jobTimer) {
            const tick = Math.max(10, Math.round(this.drafterMs / 40));
            this.jobTimer = setInterval(() => this.stepJobs(tick), tick);
        }
        this.changed();
        return { ok: true, job: { id: job.id, queued: this.jobs.length > 1 } };
    }

    stepJobs(tick) {
        const job = this.jobs[0];
        if (job) {
            job.received = Math.min(job.total, Math.round(job.received + (job.total * tick) / this.drafterMs));
            if (job.received >= job.total) {
                this.drafters.get(job.modelId).state = 'downloaded';
                this.jobs.shift();
            }
        }
        if (!this.jobs.length) {
            clearInterval(this.jobTimer);
            this.jobTimer = undefined;
        }
        this.changed();
    }

    stop() {
        return this.generations.stop();
    }

    // Streams the reply to `messages` token by token. One generation runs at a time; later ones
    // wait their turn. Throws EngineError when no model is ready or the generation is cut short.
    // The reply ends before the first of the `stop` texts; sampling options change nothing here.
    async *generate(messages, { signal, maxTokens, stop } = {}) {
        yield* this.generations.run(signal, () => this.status === 'ready',
            (turn) => this.write(composeReply(messages, this.model.name), maxTokens, stop, turn));
    }

    // Text to be continued is answered as a message would be.
    complete(prompt, options) {
        return this.generate([{ role: 'user', content: String(prompt) }], options);
    }

    // Its own tokens: the pieces it streams.
    countTokens(text) {
        return tokenize(String(text)).length;
    }

    promptTokens(messages) {
        return (Array.isArray(messages) ? messages : []).reduce((n, m) => n + this.countTokens(textOf(m && m.content)), 0);
    }

    async *write(reply, maxTokens, stop, turn) {
        let text = reply;
        for (const s of Array.isArray(stop) ? stop : []) {
            const at = text.indexOf(s);
            if (s !== '' && at >= 0) text = text.slice(0, at);
        }
        let tokens = lengthen(text, this.replyTokens);
        if (Number.isInteger(maxTokens) && maxTokens > 0) tokens = tokens.slice(0, maxTokens);
        const started = performance.now();
        for (let i = 0; i < tokens.length; i++) {
            // Faster than a timer can wait, tokens keep to a clock, the loop turning between them.
            const ahead = this.tokenMs >= 1 ? this.tokenMs : started + (i + 1) * this.tokenMs - performance.now();
            if (ahead >= 1) await timers.setTimeout(ahead, undefined, { signal: turn.signal });
            else await timers.setImmediate(undefined, { signal: turn.signal });
            yield tokens[i];
        }
    }

    close() {
        this.cancelLoad();
        if (this.jobTimer) clearInterval(this.jobTimer);
        this.jobTimer = undefined;
        this.abortGenerations(new EngineError('The host is shutting down.', 503, 'closing'));
    }
}

module.exports = { DemoEngine, EngineError, composeReply, tokenize };

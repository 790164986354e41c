'use strict';
// The engine the host serves: the demo catalogue and the GGUF files on this computer in one
// list, each model run by its own engine behind the one interface the servers use.
const { EventEmitter } = require('node:events');
const { EngineError } = require('./engine');
const { LocalModels, listedLocal } = require('./local-models');

class StudioEngine extends EventEmitter {
    constructor({ demo, llama, local }) {
        super();
        this.demo = demo;
        this.llama = llama;
        this.local = local;
        this.current = demo;
        for (const engine of [demo, llama]) {
            engine.on('change', () => this.emit('change'));
            engine.on('generation', (on) => this.emit('generation', on));
        }
    }

    // Why the demo engine answers, while it does: llama.cpp is unavailable or there is no file.
    note() {
        if (this.llama.problem) return this.llama.problem;
        if (this.local.list.length === 0) {
            return `No model files were found in ${this.local.defaultFolder}, so the demo engine answers. ` +
                'Put a GGUF model there to run it.';
        }
        return undefined;
    }

    state() {
        const s = this.current.state();
        const note = this.note();
        if (note !== undefined) s.note = note;
        return s;
    }

    async models() {
        if ((await this.local.scan()).length) this.llama.start();
        return { models: [...this.demo.models().models, ...this.local.list.map(listedLocal)] };
    }

    // The models a client of the API server can have answer, loaded or not: the usable model
    // files while llama.cpp runs, the demo catalogue (less what cannot answer) while the demo
    // engine answers, and whatever is loaded now.
    async answerable() {
        const { models } = await this.models();
        if (this.local.list.length) await this.llama.start();
        const demo = this.note() !== undefined;
        const current = this.state();
        return models.filter((m) => {
            if (current.status === 'ready' && current.model && current.model.id === m.id) return true;
            if (LocalModels.isId(m.id)) return !demo && m.error === undefined;
            const entry = this.demo.find(m.id);
            return demo && entry !== undefined && !entry.needsKey && !entry.fails;
        });
    }

    // Local ids come from the last scan, which every model listing refreshes.
    load(id, options) {
        if (LocalModels.isId(id)) {
            const entry = this.local.find(id);
            if (!entry) throw new EngineError('There is no model ' + JSON.stringify(id) + '.', 404);
            if (this.demo.model) this.demo.unload();
            this.current = this.llama;
            return this.llama.load(entry, options);
        }
        if (this.llama.model) this.llama.unload();
        this.current = this.demo;
        return this.demo.load(id, options);
    }

    unload() {
        return this.current.unload();
    }

    startDrafters(id) {
        if (LocalModels.isId(id)) {
            const entry = this.local.find(id);
            if (!entry) throw new EngineError('There is no model ' + JSON.stringify(id) + '.', 404);
            throw new EngineError(`${entry.name} runs on llama.cpp, so it has no drafters.`);
        }
        return this.demo.startDrafters(id);
    }

    stop() {
        const a = this.demo.stop();
        const b = this.llama.stop();
        return { ok: true, stopped: a.stopped + b.stopped };
    }

    generate(messages, options) {
        return this.current.generate(messages, options);
    }

    complete(prompt, options) {
        return this.current.complete(prompt, options);
    }

    countTokens(text) {
        return this.current.countTokens(text);
    }

    promptTokens(messages) {
        return this.current.promptTokens(messages);
    }

    close() {
        this.demo.close();
        this.llama.close();
    }
}

module.exports = { StudioEngine };

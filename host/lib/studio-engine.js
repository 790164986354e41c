'use strict';
// The engine the host serves. Where llama.cpp runs, the list is the GGUF files on this computer
// and nothing else; only where it cannot run does the demo catalogue stand in, marked as demo,
// so no entry is ever offered that cannot really answer.
const { EventEmitter } = require('node:events');
const { EngineError } = require('./engine');
const { LocalModels, listedLocal } = require('./local-models');

class StudioEngine extends EventEmitter {
    constructor({ demo, llama, local }) {
        super();
        this.demo = demo;
        this.llama = llama;
        this.local = local;
        this.current = undefined;
        for (const engine of [demo, llama]) {
            engine.on('change', () => this.emit('change'));
            engine.on('generation', (on) => this.emit('generation', on));
        }
    }

    // Opens llama.cpp (once), which decides whether the demo engine is needed at all.
    start() {
        if (!this.started) {
            this.started = this.llama.start().then(() => {
                this.emit('change');
                // Whether the demo models are listed is decided now.
                this.emit('models');
            });
        }
        return this.started;
    }

    // 'llama.cpp' where real models run, 'demo' where they cannot; undefined while llama.cpp opens.
    kind() {
        if (this.llama.available) return 'llama.cpp';
        if (this.llama.problem) return 'demo';
        return undefined;
    }

    async engineName() {
        await this.start();
        return this.kind();
    }

    active() {
        if (this.current) return this.current;
        return this.kind() === 'demo' ? this.demo : this.llama;
    }

    // Why nothing real answers, while that is so: llama.cpp cannot run, or there is no file.
    note() {
        if (this.llama.problem) return this.llama.problem;
        if (this.kind() && this.local.list.length === 0) {
            return `No model files were found in ${this.local.modelsFolder()}. ` +
                'Add a GGUF model file or download one from the Models tab.';
        }
        return undefined;
    }

    state() {
        const s = this.active().state();
        const note = this.note();
        if (note !== undefined) s.note = note;
        return s;
    }

    async models() {
        await this.start();
        const local = (await this.local.scan()).map(listedLocal);
        if (this.kind() !== 'demo') return { models: local };
        return { models: [...local, ...this.demo.models().models] };
    }

    // The models a client of the API server can have answer, loaded or not: the listed ones
    // less those that cannot (an unreadable file, a demo model that needs a key or fails).
    async answerable() {
        const { models } = await this.models();
        return models.filter((m) => {
            if (LocalModels.isId(m.id)) return m.error === undefined;
            const entry = this.demo.find(m.id);
            return entry !== undefined && !entry.needsKey && !entry.fails;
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
        if (this.kind() !== 'demo') throw new EngineError('There is no model ' + JSON.stringify(id) + '.', 404);
        if (this.llama.model) this.llama.unload();
        this.current = this.demo;
        return this.demo.load(id, options);
    }

    unload() {
        return this.active().unload();
    }

    startDrafters(id) {
        if (LocalModels.isId(id)) {
            const entry = this.local.find(id);
            if (!entry) throw new EngineError('There is no model ' + JSON.stringify(id) + '.', 404);
            throw new EngineError(`${entry.name} runs on llama.cpp, so it has no drafters.`);
        }
        if (this.kind() !== 'demo') throw new EngineError('There is no model ' + JSON.stringify(id) + '.', 404);
        return this.demo.startDrafters(id);
    }

    stop() {
        const a = this.demo.stop();
        const b = this.llama.stop();
        return { ok: true, stopped: a.stopped + b.stopped };
    }

    generate(messages, options) {
        return this.active().generate(messages, options);
    }

    complete(prompt, options) {
        return this.active().complete(prompt, options);
    }

    countTokens(text) {
        return this.active().countTokens(text);
    }

    promptTokens(messages) {
        return this.active().promptTokens(messages);
    }

    close() {
        this.demo.close();
        this.llama.close();
    }
}

module.exports = { StudioEngine };

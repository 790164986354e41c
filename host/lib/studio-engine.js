'use strict';
// The engine the host serves. Where llama.cpp runs, the list is the GGUF files on this computer;
// only where it cannot run does the demo catalogue stand in, marked as demo, so no entry is ever
// offered that cannot really answer. The models of other machines follow this computer's own.
const { EventEmitter } = require('node:events');
const { EngineError } = require('./engine');
const { LocalModels, listedLocal } = require('./local-models');

class StudioEngine extends EventEmitter {
    // `machine`: the engine for models on other machines (machine-engine.js), optional.
    constructor({ demo, llama, local, machine }) {
        super();
        this.demo = demo;
        this.llama = llama;
        this.local = local;
        this.machine = machine;
        this.current = undefined;
        this.opened = new Promise((resolve) => { this.markOpened = resolve; });
        for (const engine of this.engines()) {
            engine.on('change', () => this.emit('change'));
            engine.on('generation', (on) => this.emit('generation', on));
        }
    }

    engines() {
        return [this.demo, this.llama, this.machine].filter(Boolean);
    }

    // Unloads every engine but `keep`.
    switchTo(keep) {
        for (const engine of this.engines()) if (engine !== keep && engine.model) engine.unload();
        this.current = keep;
    }

    // Opens llama.cpp (once), which decides whether the demo engine is needed at all.
    start() {
        if (!this.started) {
            clearTimeout(this.openTimer);
            this.started = this.llama.start().then(() => {
                this.emit('change');
                // Whether the demo models are listed is decided now.
                this.emit('models');
            });
            this.started.then(this.markOpened);
        }
        return this.started;
    }

    // Opening llama.cpp holds the host's loop for a few hundred milliseconds, which a launch
    // spends serving the page instead: it opens `ms` from now, or sooner when something needs it.
    // Meanwhile the info waits for it and the lists go without the demo models. Where it is
    // known not to run (NIMBAL_ENGINE=demo, an old Node.js) there is nothing to wait for.
    startIn(ms) {
        if (this.started || this.deferred) return;
        if (this.llama.problem) {
            this.start();
            return;
        }
        this.deferred = true;
        // A host that stops meanwhile is not kept alive by it.
        this.openTimer = setTimeout(() => this.start(), ms).unref();
    }

    // 'llama.cpp' where real models run, 'demo' where they cannot; undefined while llama.cpp opens.
    kind() {
        if (this.llama.available) return 'llama.cpp';
        if (this.llama.problem) return 'demo';
        return undefined;
    }

    async engineName() {
        // Asked while a launch waits to open llama.cpp, the name waits with it.
        await (this.deferred ? this.opened : this.start());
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
        // A model on another machine answers for real, whatever this computer lacks.
        const note = this.machine && this.current === this.machine && this.machine.model ? undefined : this.note();
        if (note !== undefined) s.note = note;
        return s;
    }

    // While llama.cpp opens, the files are listed without waiting for it; the demo models, listed
    // only where it cannot run, follow in the 'models' change that its opening sends.
    async models() {
        if (!this.deferred) await this.start();
        const local = (await this.local.scan()).map(listedLocal);
        const others = this.machine ? this.machine.machines.models() : [];
        if (this.kind() !== 'demo') return { models: [...local, ...others] };
        return { models: [...local, ...this.demo.models().models, ...others] };
    }

    // The models a client of the API server can have answer, loaded or not: the listed ones
    // less those that cannot (an unreadable file, a demo model that needs a key or fails).
    // Other machines' models are all kept: whether one answers is known only by asking it.
    async answerable() {
        await this.start();
        const { models } = await this.models();
        return models.filter((m) => {
            if (LocalModels.isId(m.id)) return m.error === undefined;
            if (this.machine && this.machine.machines.find(m.id)) return true;
            const entry = this.demo.find(m.id);
            return entry !== undefined && !entry.needsKey && !entry.fails;
        });
    }

    // Local ids come from the last scan, which every model listing refreshes.
    load(id, options) {
        if (LocalModels.isId(id)) {
            const entry = this.local.find(id);
            if (!entry) throw new EngineError('There is no model ' + JSON.stringify(id) + '.', 404);
            this.switchTo(this.llama);
            return this.llama.load(entry, options);
        }
        if (this.machine && this.machine.machines.find(id)) {
            this.switchTo(this.machine);
            return this.machine.load(id, options);
        }
        if (this.kind() !== 'demo') throw new EngineError('There is no model ' + JSON.stringify(id) + '.', 404);
        this.switchTo(this.demo);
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
        const found = this.machine && this.machine.machines.find(id);
        if (found) throw new EngineError(`${found.model} runs on ${found.machine.name}, so it has no drafters here.`);
        if (this.kind() !== 'demo') throw new EngineError('There is no model ' + JSON.stringify(id) + '.', 404);
        return this.demo.startDrafters(id);
    }

    stop() {
        const stopped = this.engines().reduce((n, engine) => n + engine.stop().stopped, 0);
        return { ok: true, stopped };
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
        // A host that is stopping opens nothing more; whatever waits for the opening goes on.
        clearTimeout(this.openTimer);
        this.started ??= Promise.resolve();
        this.markOpened();
        for (const engine of this.engines()) engine.close();
    }
}

module.exports = { StudioEngine };

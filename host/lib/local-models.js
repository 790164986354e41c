'use strict';
// The GGUF files on this computer: the data folder's models/ and the folders the host's
// settings.json lists under "modelFolders". Headers are read once per file version.
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { readGguf } = require('./gguf');
const { isObject } = require('./http-util');

const ID_PREFIX = 'local:';

class LocalModels {
    constructor(dataDir, { log = () => {} } = {}) {
        this.defaultFolder = path.join(dataDir, 'models');
        this.settingsFile = path.join(dataDir, 'settings.json');
        this.log = log;
        this.cache = new Map();
        this.list = [];
        fs.mkdirSync(this.defaultFolder, { recursive: true, mode: 0o700 });
    }

    folders() {
        const folders = [this.defaultFolder];
        try {
            const settings = JSON.parse(fs.readFileSync(this.settingsFile, 'utf8'));
            const listed = isObject(settings) && Array.isArray(settings.modelFolders) ? settings.modelFolders : [];
            for (const f of listed) {
                if (typeof f === 'string' && path.isAbsolute(f) && !folders.includes(path.resolve(f))) {
                    folders.push(path.resolve(f));
                }
            }
        } catch (err) {
            if (err.code !== 'ENOENT') this.log('settings.json is unreadable, so only models/ is searched: ' + err.message);
        }
        return folders;
    }

    static isId(id) {
        return typeof id === 'string' && id.startsWith(ID_PREFIX);
    }

    // Rescans the folders; resolves with the entries, unreadable files included so that trying
    // one shows why it cannot run.
    async scan() {
        const found = [];
        for (const folder of this.folders()) {
            let names;
            try {
                names = await fsp.readdir(folder);
            } catch {
                continue;
            }
            for (const name of names.sort()) {
                if (!name.toLowerCase().endsWith('.gguf')) continue;
                const file = path.join(folder, name);
                let stat;
                try {
                    stat = await fsp.stat(file);
                } catch {
                    continue;
                }
                if (!stat.isFile()) continue;
                const key = `${stat.size}:${stat.mtimeMs}`;
                let entry = this.cache.get(file);
                if (!entry || entry.key !== key) {
                    entry = { key, model: await describe(file, stat) };
                    this.cache.set(file, entry);
                }
                found.push(entry.model);
            }
        }
        this.list = found;
        return found;
    }

    find(id) {
        return this.list.find((m) => m.id === id);
    }
}

async function describe(file, stat) {
    const model = { id: ID_PREFIX + file, name: path.basename(file), backend: 'local', size: stat.size,
                    engine: 'llama.cpp', file };
    try {
        const info = await readGguf(file);
        if (info.name) model.name = info.name;
        if (info.quant) model.quant = info.quant;
        model.architecture = info.architecture;
        if (info.contextLength !== undefined) model.contextLength = info.contextLength;
    } catch (err) {
        model.error = err.message;
    }
    return model;
}

// The record GET /api/models lists for one file.
function listedLocal(m) {
    const out = { id: m.id, name: m.name };
    if (m.quant !== undefined) out.quant = m.quant;
    out.backend = 'local';
    out.size = m.size;
    out.engine = m.engine;
    out.file = m.file;
    if (m.architecture !== undefined) out.architecture = m.architecture;
    if (m.contextLength !== undefined) out.contextLength = m.contextLength;
    if (m.error !== undefined) out.error = m.error;
    return out;
}

module.exports = { LocalModels, listedLocal };

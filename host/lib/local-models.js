'use strict';
// The GGUF files on this computer: the models folder (the data folder's models/, or the one the
// user chose), the folders the host's settings.json lists under "modelFolders" and the single
// files it lists under "modelFiles". Headers are read once per file version. A file the user
// adds is recorded by its absolute path, never moved or copied: it stays where the user keeps it.
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { readGguf } = require('./gguf');
const { isObject, HttpError } = require('./http-util');
const { updateAtomically } = require('./atomic-file');

const ID_PREFIX = 'local:';
const MAX_ADD = 16;
// The longest a scan holds the event loop at a time.
const SLICE_MS = 8;

const isGgufName = (name) => name.toLowerCase().endsWith('.gguf');

class LocalModels {
    constructor(dataDir, { log = () => {} } = {}) {
        this.defaultFolder = path.join(dataDir, 'models');
        this.settingsFile = path.join(dataDir, 'settings.json');
        this.log = log;
        this.cache = new Map();
        this.list = [];
        fs.mkdirSync(this.defaultFolder, { recursive: true, mode: 0o700 });
    }

    settings() {
        try {
            const settings = JSON.parse(fs.readFileSync(this.settingsFile, 'utf8'));
            return isObject(settings) ? settings : {};
        } catch (err) {
            if (err.code !== 'ENOENT') this.log('settings.json is unreadable, so only models/ is searched: ' + err.message);
            return {};
        }
    }

    // Where downloads go: the folder the user chose, else the data folder's models/.
    modelsFolder(settings = this.settings()) {
        const f = settings.modelsFolder;
        return typeof f === 'string' && path.isAbsolute(f) ? path.resolve(f) : this.defaultFolder;
    }

    folders() {
        const settings = this.settings();
        const folders = [this.modelsFolder(settings)];
        // Files put in models/ before another folder was chosen stay listed.
        if (!folders.includes(this.defaultFolder)) folders.push(this.defaultFolder);
        const listed = Array.isArray(settings.modelFolders) ? settings.modelFolders : [];
        for (const f of listed) {
            if (typeof f === 'string' && path.isAbsolute(f) && !folders.includes(path.resolve(f))) {
                folders.push(path.resolve(f));
            }
        }
        return folders;
    }

    files(settings = this.settings()) {
        const listed = Array.isArray(settings.modelFiles) ? settings.modelFiles : [];
        return listed.filter((f) => typeof f === 'string' && path.isAbsolute(f)).map((f) => path.resolve(f));
    }

    static isId(id) {
        return typeof id === 'string' && id.startsWith(ID_PREFIX);
    }

    // Rescans the folders and the added files; resolves with the entries, unreadable files
    // included so that trying one shows why it cannot run. A scan asked for while one runs waits
    // for the next, which begins when that one ends (so it sees every change made before it was
    // asked), and every ask meanwhile shares it: a page's events and its GETs at launch read
    // each file once, not once each.
    scan() {
        if (!this.scanning) return this.startScan();
        if (!this.nextScan) {
            this.nextScan = this.scanning.catch(() => {}).then(() => {
                this.nextScan = undefined;
                return this.startScan();
            });
        }
        return this.nextScan;
    }

    startScan() {
        const run = this.rescan().finally(() => {
            if (this.scanning === run) this.scanning = undefined;
        });
        this.scanning = run;
        return run;
    }

    // Files are read with blocking calls, in slices of a few milliseconds with a turn of the
    // event loop between them: through the thread pool, every stat, open, read and close is a
    // round trip that made ten thousand files take seconds; blocking, they take a fraction of
    // one, and requests and the event stream are still answered during the scan.
    async rescan() {
        const found = [];
        const seen = new Set();
        let since = performance.now();
        const take = async (file, blocking) => {
            if (seen.has(file)) return;
            seen.add(file);
            const model = await this.entry(file, blocking);
            if (model) found.push(model);
            if (performance.now() - since > SLICE_MS) {
                await new Promise((resolve) => setImmediate(resolve));
                since = performance.now();
            }
        };
        for (const folder of this.folders()) {
            let names;
            try {
                names = await fsp.readdir(folder);
            } catch {
                continue;
            }
            since = performance.now();
            // Joined by hand: the folder is already resolved, and path.join's normalising of
            // ten thousand names held the event loop for tens of milliseconds.
            const base = folder.endsWith(path.sep) ? folder : folder + path.sep;
            const blocking = await isLocalDisk(folder);
            for (const name of names.sort()) if (isGgufName(name)) await take(base + name, blocking);
        }
        for (const file of this.files()) await take(file, await isLocalDisk(file));
        for (const file of this.cache.keys()) if (!seen.has(file)) this.cache.delete(file);
        this.list = found;
        return found;
    }

    // One file's entry: its header is read again only when its size or time changed.
    async entry(file, blocking) {
        let stat;
        try {
            stat = blocking ? fs.statSync(file) : await fsp.stat(file);
        } catch {
            return undefined;
        }
        if (!stat.isFile()) return undefined;
        const key = `${stat.size}:${stat.mtimeMs}`;
        let entry = this.cache.get(file);
        if (!entry || entry.key !== key) {
            entry = { key, model: await describe(file, stat, blocking) };
            this.cache.set(file, entry);
        }
        return entry.model;
    }

    find(id) {
        return this.list.find((m) => m.id === id);
    }

    // Adds model files by their paths. Each is refused with a sentence unless it is a whole,
    // readable GGUF model; one already listed is taken as it is.
    async add(paths) {
        if (!Array.isArray(paths) || paths.length === 0 || paths.some((p) => typeof p !== 'string')) {
            throw new HttpError(400, '"paths" must be a list of file paths.');
        }
        if (paths.length > MAX_ADD) throw new HttpError(400, `Add at most ${MAX_ADD} model files at once.`);
        await this.scan();
        const results = [];
        const added = [];
        for (const given of paths) {
            const name = path.basename(given);
            const result = { path: given };
            results.push(result);
            if (!path.isAbsolute(given)) {
                result.error = `${name} cannot be added: its full path is needed.`;
                continue;
            }
            const file = path.resolve(given);
            try {
                const stat = await fsp.stat(file);
                if (!stat.isFile()) throw new Error('it is not a file');
                await readGguf(file, { tensors: true });
            } catch (err) {
                result.error = `${name} cannot be added: ${err.code === 'ENOENT' ? 'there is no such file' :
                    err.code === 'EACCES' ? 'it cannot be read' : err.message}.`;
                continue;
            }
            result.id = ID_PREFIX + file;
            if (!this.list.some((m) => m.file === file)) added.push(file);
        }
        if (added.length) {
            await this.changeSettings((s) => {
                const files = this.files(s);
                s.modelFiles = [...files, ...added.filter((f) => !files.includes(f))];
            });
            await this.scan();
        }
        return { results };
    }

    // Chooses the folder downloads go to (null for the data folder's models/). It is made when
    // missing, and must be a folder this host can write.
    async setModelsFolder(folder) {
        if (folder !== null && (typeof folder !== 'string' || !path.isAbsolute(folder))) {
            throw new HttpError(400, 'The models folder must be given by its full path.');
        }
        const target = folder === null ? this.defaultFolder : path.resolve(folder);
        try {
            await fsp.mkdir(target, { recursive: true, mode: 0o700 });
            if (!(await fsp.stat(target)).isDirectory()) throw new Error('it is not a folder');
            await fsp.access(target, fs.constants.W_OK);
        } catch (err) {
            const why = err.code === 'EACCES' ? 'this app may not write there'
                : err.code === 'EEXIST' || err.code === 'ENOTDIR' ? 'it is not a folder' : err.message;
            throw new HttpError(400, `${target} cannot be the models folder: ${why}.`);
        }
        await this.changeSettings((s) => {
            if (target === this.defaultFolder) delete s.modelsFolder;
            else s.modelsFolder = target;
        });
        return this.folderRecord();
    }

    folderRecord() {
        return { folder: this.modelsFolder(), defaultFolder: this.defaultFolder };
    }

    // Changes settings.json in place, keeping every member this code does not know.
    changeSettings(change) {
        return updateAtomically(this.settingsFile, async () => {
            let settings = {};
            try {
                const value = JSON.parse(await fsp.readFile(this.settingsFile, 'utf8'));
                if (isObject(value)) settings = value;
            } catch (err) {
                if (err.code !== 'ENOENT') throw new HttpError(500, 'settings.json is unreadable, so it was left as it is: ' + err.message);
            }
            change(settings);
            return JSON.stringify(settings, null, 2) + '\n';
        });
    }
}

// Network and user-space filesystems (NFS, SMB, 9p, FUSE mounts such as sshfs...): a server
// that stops answering would hold a blocking call, and the whole host with it, so their files
// are read through the thread pool, as are those whose filesystem cannot be told. Elsewhere,
// reads block.
const REMOTE_FILESYSTEMS = new Set([0x6969, 0xff534d42, 0xfe534d42, 0x517b, 0x65735546, 0x01021997,
    0x00c36400, 0x5346414f, 0x564c, 0x73757245]);

async function isLocalDisk(file) {
    try {
        return !REMOTE_FILESYSTEMS.has((await fsp.statfs(file)).type);
    } catch {
        return false;
    }
}

async function describe(file, stat, blocking) {
    const model = { id: ID_PREFIX + file, name: path.basename(file), backend: 'local', size: stat.size,
                    engine: 'llama.cpp', file };
    try {
        const info = await readGguf(file, { blocking });
        if (info.name) model.name = info.name;
        if (info.quant) model.quant = info.quant;
        model.architecture = info.architecture;
        if (info.contextLength !== undefined) model.contextLength = info.contextLength;
    } catch (err) {
        model.error = err.message;
    }
    return model;
}

// The record GET /api/models lists for one file, made once per file version: an unchanged file
// gives the same object at every scan, which the event stream compares without encoding it.
const listed = new WeakMap();
function listedLocal(m) {
    let out = listed.get(m);
    if (out) return out;
    out = { id: m.id, name: m.name };
    if (m.quant !== undefined) out.quant = m.quant;
    out.backend = 'local';
    out.size = m.size;
    out.engine = m.engine;
    out.file = m.file;
    if (m.architecture !== undefined) out.architecture = m.architecture;
    if (m.contextLength !== undefined) out.contextLength = m.contextLength;
    if (m.error !== undefined) out.error = m.error;
    listed.set(m, Object.freeze(out));
    return out;
}

module.exports = { LocalModels, listedLocal, isGgufName };

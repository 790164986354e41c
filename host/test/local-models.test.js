'use strict';
// Scanning a models folder of many files: what is read, and that the host keeps answering.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { tempDir } = require('./harness.inc');
const { LocalModels } = require('../lib/local-models');
const { encodeGguf, TYPE } = require('../lib/gguf');

function header(name, tensors = []) {
    return encodeGguf([
        ['general.architecture', TYPE.STRING, 'llama'],
        ['general.name', TYPE.STRING, name],
        ['llama.context_length', TYPE.UINT32, 2048],
    ], tensors);
}

// A data folder whose models/ holds `count` small model files.
function dataFolder(t, count) {
    const data = tempDir(t);
    const models = path.join(data, 'models');
    fs.mkdirSync(models);
    for (let i = 0; i < count; i++) fs.writeFileSync(path.join(models, `m${i}.gguf`), header(`Model ${i}`));
    return { data, models };
}

// Records which model files are opened and how many of their bytes are read, through either
// kind of call.
function watchReads(t) {
    const seen = { opened: [], blocking: 0, bytes: 0 };
    const { openSync, readSync } = fs;
    const { open } = fsp;
    // Opened for reading: the test's own writes are not counted.
    const isModel = (f, flags = 'r') => String(f).endsWith('.gguf') && flags === 'r';
    fs.openSync = function (f, ...rest) {
        const fd = openSync.call(this, f, ...rest);
        if (isModel(f, rest[0])) {
            seen.opened.push(String(f));
            seen.blocking++;
            if (seen.opened.length === 1 && seen.onFirst) seen.onFirst();
        }
        return fd;
    };
    fs.readSync = function (...args) {
        const n = readSync.apply(this, args);
        seen.bytes += n;
        return n;
    };
    fsp.open = async function (f, ...rest) {
        const handle = await open.call(this, f, ...rest);
        if (!isModel(f, rest[0])) return handle;
        seen.opened.push(String(f));
        if (seen.opened.length === 1 && seen.onFirst) seen.onFirst();
        const read = handle.read.bind(handle);
        handle.read = async (...args) => {
            const result = await read(...args);
            seen.bytes += result.bytesRead;
            return result;
        };
        return handle;
    };
    t.after(() => {
        Object.assign(fs, { openSync, readSync });
        fsp.open = open;
    });
    return seen;
}

test('scans asked for while one runs share one reading of each file, and still see what changed before they were asked', async (t) => {
    const { data, models } = dataFolder(t, 20);
    const local = new LocalModels(data);
    const seen = watchReads(t);
    const first = local.scan();
    fs.writeFileSync(path.join(models, 'late.gguf'), header('Late'));
    const [a, b, c] = await Promise.all([first, local.scan(), local.scan()]);
    assert.equal(a.length >= 20, true);
    for (const list of [b, c]) {
        assert.equal(list.length, 21);
        assert.ok(list.some((m) => m.name === 'Late'));
    }
    const perFile = new Map();
    for (const f of seen.opened) perFile.set(f, (perFile.get(f) || 0) + 1);
    assert.equal(perFile.size, 21);
    assert.deepEqual([...perFile].filter(([, n]) => n !== 1), [], 'each file is read once');
});

test('a scan reads a model file\'s header, not its tensor data', async (t) => {
    const data = tempDir(t);
    const models = path.join(data, 'models');
    fs.mkdirSync(models);
    const weights = new Float32Array(1024 * 1024); // 4 MiB
    fs.writeFileSync(path.join(models, 'big.gguf'), header('Big', [{ name: 'w', dims: [weights.length], data: weights }]));
    const local = new LocalModels(data);
    const seen = watchReads(t);
    const [model] = await local.scan();
    assert.equal(model.name, 'Big');
    assert.equal(model.error, undefined);
    assert.ok(seen.bytes > 0 && seen.bytes <= 64 * 1024, `read ${seen.bytes} bytes`);
});

test('a scan of many files gives the event loop turns while it reads them', async (t) => {
    const { data } = dataFolder(t, 3000);
    const local = new LocalModels(data);
    const seen = watchReads(t);
    let scanned = false;
    let timerFiredDuringScan;
    // Set once the folder is listed and the first file is being read.
    seen.onFirst = () => setTimeout(() => (timerFiredDuringScan = !scanned), 0);
    const list = await local.scan();
    scanned = true;
    await new Promise((resolve) => setTimeout(resolve, 5));
    assert.equal(list.length, 3000);
    assert.equal(timerFiredDuringScan, true, 'a timer set as the first file was read fired before the scan ended');
});

test('files on network and user-space filesystems are read through the thread pool, others with blocking calls', async (t) => {
    const { statfs } = fsp;
    t.after(() => (fsp.statfs = statfs));
    const cases = [
        ['nfs', 0x6969, 'pool'],
        ['smb2', 0xfe534d42, 'pool'],
        ['fuse (sshfs)', 0x65735546, 'pool'],
        ['ext4', 0xef53, 'blocking'],
        ['tmpfs', 0x01021994, 'blocking'],
        ['unknown (statfs fails)', undefined, 'pool'],
    ];
    for (const [name, type, way] of cases) {
        await t.test(name, async (st) => {
            const { data } = dataFolder(st, 3);
            fsp.statfs = async (p, ...rest) => {
                if (type === undefined) throw Object.assign(new Error('not supported'), { code: 'ENOSYS' });
                return { ...(await statfs.call(fsp, p, ...rest)), type };
            };
            const seen = watchReads(st);
            const list = await new LocalModels(data).scan();
            assert.deepEqual(list.map((m) => m.name).sort(), ['Model 0', 'Model 1', 'Model 2']);
            assert.equal(seen.opened.length, 3);
            assert.equal(seen.blocking, way === 'blocking' ? 3 : 0);
        });
    }
});

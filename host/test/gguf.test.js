'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { tempDir } = require('./harness.inc');
const { readGguf, GgufError, TYPE } = require('../lib/gguf');
const { LocalModels } = require('../lib/local-models');

// Writes a GGUF file whose header is given field by field, so that it can claim counts and
// lengths it does not hold. `gap(n)` leaves n bytes of zeros (which read as empty strings) as a
// hole in the file, so a header that claims hundreds of megabytes costs no disk.
function writeCrafted(file, { tensors = 0, keys }, fields) {
    const fd = fs.openSync(file, 'w');
    let pos = 0;
    const put = (b) => {
        fs.writeSync(fd, b, 0, b.length, pos);
        pos += b.length;
    };
    const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); put(b); };
    const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); put(b); };
    const str = (s) => { u64(Buffer.byteLength(s)); put(Buffer.from(s)); };
    const gap = (n) => (pos += n);
    u32(0x46554747);
    u32(3);
    u64(tensors);
    u64(keys);
    str('general.architecture');
    u32(TYPE.STRING);
    str('llama');
    fields({ u32, u64, str, gap });
    fs.ftruncateSync(fd, pos);
    fs.closeSync(fd);
    return file;
}

// How many bytes readers take from files while `work` runs.
async function bytesReadDuring(t, work) {
    const probe = await fsp.open(__filename, 'r');
    const FileHandle = probe.constructor;
    await probe.close();
    const read = FileHandle.prototype.read;
    let total = 0;
    const mock = t.mock.method(FileHandle.prototype, 'read', async function (...args) {
        const result = await read.apply(this, args);
        total += result.bytesRead;
        return result;
    });
    try {
        await work();
    } finally {
        mock.mock.restore();
    }
    return total;
}

const MiB = 1024 * 1024;
const stringArray = (w, key, count) => {
    w.str(key);
    w.u32(TYPE.ARRAY);
    w.u32(TYPE.STRING);
    w.u64(count);
};

test('a header claiming more than any model holds is refused for that, without being walked', async (t) => {
    const dir = tempDir(t);
    const cases = [
        // [name, header counts, fields after the architecture, reason, refused from what it claims]
        // 256 MiB of empty strings, which were walked one by one.
        ['empty-strings', { keys: 2 }, (w) => {
            stringArray(w, 'tokenizer.ggml.tokens', 2 ** 25);
            w.gap(8 * 2 ** 25);
        }, /^it holds an array too long to be real$/, true],
        // Arrays each within bounds, too many items together: the third is refused by its count.
        ['many-arrays', { keys: 4 }, (w) => {
            for (const key of ['a', 'b']) {
                stringArray(w, key, 3 * MiB);
                w.gap(8 * 3 * MiB);
            }
            stringArray(w, 'c', 3 * MiB);
        }, /^its arrays hold too many items to be real$/, false],
        ['huge-count', { keys: 2 }, (w) => {
            w.str('tokenizer.ggml.scores');
            w.u32(TYPE.ARRAY);
            w.u32(TYPE.FLOAT32);
            w.u64(2 ** 40);
        }, /^it holds an array too long to be real$/, true],
        ['huge-item', { keys: 2 }, (w) => {
            stringArray(w, 'tokenizer.ggml.merges', 1);
            w.u64(2 ** 40);
        }, /^it holds a string too large to be real$/, true],
        ['huge-value', { keys: 2 }, (w) => {
            w.str('general.name');
            w.u32(TYPE.STRING);
            w.u64(2 ** 40);
        }, /^it holds a string too large to be real$/, true],
        ['many-keys', { keys: 2 ** 40 }, () => {}, /^it claims more metadata keys than a model has$/, true],
        ['many-tensors', { keys: 1, tensors: 2 ** 40 }, () => {}, /^it claims more tensors than a model has$/, true],
    ];
    for (const [name, counts, fields, reason, atOnce] of cases) {
        const file = writeCrafted(path.join(dir, name + '.gguf'), counts, fields);
        let error;
        const read = await bytesReadDuring(t, async () => {
            error = await readGguf(file, { tensors: true }).then(() => undefined, (err) => err);
        });
        assert.ok(error instanceof GgufError, `${name}: ${error && error.stack}`);
        assert.match(error.message, reason, name);
        // One look at the start of the file, nothing of what it claims beyond.
        if (atOnce) assert.ok(read <= MiB, `${name}: read ${read} bytes`);
    }

    // The model list shows such a file as unreadable, with the reason.
    const local = new LocalModels(tempDir(t));
    fs.copyFileSync(path.join(dir, 'huge-count.gguf'), path.join(local.defaultFolder, 'crafted.gguf'));
    const [entry] = await local.scan();
    assert.equal(entry.name, 'crafted.gguf');
    assert.equal(entry.error, 'it holds an array too long to be real');
});

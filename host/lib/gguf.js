'use strict';
// Reads what the model list shows from a GGUF file's header - name, architecture, quantisation,
// context length - without loading the model, and checks that its tensor data is all there.
// Plain CommonJS on purpose: the list works on any Node.js, even where llama.cpp cannot run.
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');

const MAGIC = 0x46554747; // "GGUF" read as a little-endian uint32
const DEFAULT_ALIGNMENT = 32;
// Refuses headers that would make us read a whole multi-gigabyte file looking for the end.
const MAX_HEADER = 256 * 1024 * 1024;
const MAX_STRING = 64 * 1024 * 1024;
// Far beyond any real model (a vocabulary of a few hundred thousand tokens, their scores, types
// and merges; some dozens of keys; some thousands of tensors), and small enough that a header
// claiming more is refused before it costs seconds to walk.
const MAX_KEYS = 64 * 1024;
const MAX_TENSORS = 1024 * 1024;
const MAX_ARRAY = 4 * 1024 * 1024;
const MAX_ARRAY_ITEMS = 8 * 1024 * 1024;
const MAX_ARRAY_STRING = 1024 * 1024;

const TYPE = {
    UINT8: 0, INT8: 1, UINT16: 2, INT16: 3, UINT32: 4, INT32: 5, FLOAT32: 6, BOOL: 7,
    STRING: 8, ARRAY: 9, UINT64: 10, INT64: 11, FLOAT64: 12,
};
const FIXED_SIZE = { 0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8 };

// The model-wide quantisation llama.cpp records in general.file_type.
const FILE_TYPES = {
    0: 'F32', 1: 'F16', 2: 'Q4_0', 3: 'Q4_1', 7: 'Q8_0', 8: 'Q5_0', 9: 'Q5_1', 10: 'Q2_K',
    11: 'Q3_K_S', 12: 'Q3_K_M', 13: 'Q3_K_L', 14: 'Q4_K_S', 15: 'Q4_K_M', 16: 'Q5_K_S',
    17: 'Q5_K_M', 18: 'Q6_K', 19: 'IQ2_XXS', 20: 'IQ2_XS', 21: 'Q2_K_S', 22: 'IQ3_XS',
    23: 'IQ3_XXS', 24: 'IQ1_S', 25: 'IQ4_NL', 26: 'IQ3_S', 27: 'IQ3_M', 28: 'IQ2_S', 29: 'IQ2_M',
    30: 'IQ4_XS', 31: 'IQ1_M', 32: 'BF16', 36: 'TQ1_0', 37: 'TQ2_0', 38: 'MXFP4_MOE',
};

// Tensor storage types whose size we know exactly: [elements per block, bytes per block].
const TENSOR_BLOCKS = {
    0: [1, 4], 1: [1, 2], 2: [32, 18], 3: [32, 20], 6: [32, 22], 7: [32, 24], 8: [32, 34],
    10: [256, 84], 11: [256, 110], 12: [256, 144], 13: [256, 176], 14: [256, 210], 30: [1, 2],
};

const QUANT_IN_NAME = /(?:^|[-_.])((?:I?Q\d(?:_[A-Z0-9]+)*)|BF16|F16|F32)(?=[-_.]|$)/i;

class GgufError extends Error {}

// Reads start small (most of a list's files are read for their first keys only, and a folder
// may hold thousands) and grow fourfold up to 1 MiB, so a header of many small fields - a
// vocabulary of megabytes - still costs few calls.
const FIRST_READ = 64 * 1024;
const LARGEST_READ = 1024 * 1024;

// Pulls bytes from the file in large reads, so a header of many small fields costs few calls.
class HeaderReader {
    constructor(handle, fileSize) {
        this.handle = handle;
        this.fileSize = fileSize;
        this.readSize = FIRST_READ;
        this.buf = Buffer.alloc(0);
        this.bufStart = 0;
        this.pos = 0;
        this.arrayItems = 0;
    }

    async need(n) {
        const end = this.pos + n;
        if (end > this.fileSize) throw new GgufError('it ends in the middle of its header');
        if (end > MAX_HEADER) throw new GgufError('its header is implausibly large');
        if (end <= this.bufStart + this.buf.length) return;
        const from = this.pos;
        const length = Math.max(n, this.readSize);
        this.readSize = Math.min(this.readSize * 4, LARGEST_READ);
        const chunk = Buffer.allocUnsafe(Math.min(length, this.fileSize - from));
        const { bytesRead } = await this.handle.read(chunk, 0, chunk.length, from);
        if (bytesRead < n) throw new GgufError('it ends in the middle of its header');
        this.buf = chunk.subarray(0, bytesRead);
        this.bufStart = from;
    }

    async take(n) {
        await this.need(n);
        const at = this.pos - this.bufStart;
        this.pos += n;
        return this.buf.subarray(at, at + n);
    }

    async u32() { return (await this.take(4)).readUInt32LE(0); }

    async u64() {
        const v = (await this.take(8)).readBigUInt64LE(0);
        if (v > BigInt(Number.MAX_SAFE_INTEGER)) throw new GgufError('it holds a count too large to be real');
        return Number(v);
    }

    async string() {
        const n = await this.u64();
        if (n > MAX_STRING) throw new GgufError('it holds a string too large to be real');
        return (await this.take(n)).toString('utf8');
    }

    async scalar(type) {
        const size = FIXED_SIZE[type];
        if (type === TYPE.STRING) return this.string();
        if (size === undefined) throw new GgufError(`it uses an unknown value type ${type}`);
        const b = await this.take(size);
        switch (type) {
            case TYPE.UINT8: return b.readUInt8(0);
            case TYPE.INT8: return b.readInt8(0);
            case TYPE.UINT16: return b.readUInt16LE(0);
            case TYPE.INT16: return b.readInt16LE(0);
            case TYPE.UINT32: return b.readUInt32LE(0);
            case TYPE.INT32: return b.readInt32LE(0);
            case TYPE.FLOAT32: return b.readFloatLE(0);
            case TYPE.BOOL: return b.readUInt8(0) !== 0;
            case TYPE.UINT64: return Number(b.readBigUInt64LE(0));
            case TYPE.INT64: return Number(b.readBigInt64LE(0));
            default: return b.readDoubleLE(0);
        }
    }

    // Arrays (the vocabulary, mostly) are skipped: the list needs only their length.
    async value(type) {
        if (type !== TYPE.ARRAY) return this.scalar(type);
        const itemType = await this.u32();
        const count = await this.u64();
        if (itemType === TYPE.ARRAY) throw new GgufError('it nests arrays, which GGUF does not use');
        if (count > MAX_ARRAY) throw new GgufError('it holds an array too long to be real');
        this.arrayItems += count;
        if (this.arrayItems > MAX_ARRAY_ITEMS) throw new GgufError('its arrays hold too many items to be real');
        const size = FIXED_SIZE[itemType];
        if (itemType === TYPE.STRING) {
            await this.skipStrings(count);
        } else if (size !== undefined) {
            this.pos += size * count;
        } else {
            throw new GgufError(`it uses an unknown value type ${itemType}`);
        }
        return { array: true, length: count };
    }

    // Steps over `count` strings, reading as many lengths as the buffer holds at once rather than
    // waiting for each.
    async skipStrings(count) {
        let left = count;
        while (left > 0) {
            await this.need(8);
            const end = this.bufStart + this.buf.length;
            // The length as two 32-bit halves: a BigInt per token made this the slowest step
            // of reading a folder of models.
            while (left > 0 && this.pos + 8 <= end) {
                const at = this.pos - this.bufStart;
                const n = this.buf.readUInt32LE(at);
                if (this.buf.readUInt32LE(at + 4) !== 0 || n > MAX_ARRAY_STRING) {
                    throw new GgufError('it holds a string too large to be real');
                }
                this.pos += 8 + n;
                left--;
            }
        }
    }
}

function quantFrom(fileType, file) {
    if (Number.isInteger(fileType) && FILE_TYPES[fileType]) return FILE_TYPES[fileType];
    const m = QUANT_IN_NAME.exec(path.basename(file, path.extname(file)));
    return m ? m[1].toUpperCase() : undefined;
}

// The file read with blocking calls, behind the same methods as a FileHandle, for a caller that
// spaces its own turns of the event loop: a trip through the thread pool costs far more than
// reading a few KB from the page cache, so a folder of thousands of files reads several times
// faster so.
function blockingHandle(file) {
    const fd = fs.openSync(file, 'r');
    return {
        stat: async () => fs.fstatSync(fd),
        read: async (buffer, offset, length, position) => ({ bytesRead: fs.readSync(fd, buffer, offset, length, position) }),
        close: async () => fs.closeSync(fd),
    };
}

// Reads the header of `file`. Resolves with its metadata, or rejects with a GgufError whose
// message finishes the sentence "<file> is not a usable model: ...". With `blocking`, it never
// waits for the thread pool, and resolves without giving the event loop a turn.
async function readGguf(file, { tensors = false, blocking = false } = {}) {
    const handle = blocking ? blockingHandle(file) : await fsp.open(file, 'r');
    try {
        const stat = await handle.stat();
        if (!stat.isFile()) throw new GgufError('it is not a file');
        const r = new HeaderReader(handle, stat.size);
        if (stat.size < 24 || (await r.u32()) !== MAGIC) throw new GgufError('it is not a GGUF file');
        const version = await r.u32();
        if (version < 2 || version > 3) throw new GgufError(`it uses GGUF version ${version}, which is not supported`);
        const tensorCount = await r.u64();
        const kvCount = await r.u64();
        if (kvCount > MAX_KEYS) throw new GgufError('it claims more metadata keys than a model has');
        if (tensorCount > MAX_TENSORS) throw new GgufError('it claims more tensors than a model has');
        const meta = {};
        for (let i = 0; i < kvCount; i++) {
            const key = await r.string();
            meta[key] = await r.value(await r.u32());
        }
        const arch = typeof meta['general.architecture'] === 'string' ? meta['general.architecture'] : undefined;
        const info = {
            path: file,
            size: stat.size,
            mtimeMs: stat.mtimeMs,
            name: typeof meta['general.name'] === 'string' && meta['general.name'].trim() !== ''
                ? meta['general.name'].trim() : undefined,
            architecture: arch,
            quant: quantFrom(meta['general.file_type'], file),
            contextLength: arch && Number.isInteger(meta[arch + '.context_length'])
                ? meta[arch + '.context_length'] : undefined,
            tensorCount,
        };
        if (!arch) throw new GgufError('it does not say which model architecture it holds');
        if (tensors) {
            info.dataEnd = await tensorDataEnd(r, tensorCount, meta['general.alignment']);
            if (info.dataEnd > stat.size) {
                throw new GgufError(`it is incomplete: its tensors need ${info.dataEnd} bytes but the file has ${stat.size}`);
            }
        }
        return info;
    } finally {
        await handle.close();
    }
}

// Where the last tensor's bytes end, as far as the tensor table says.
async function tensorDataEnd(r, count, alignment) {
    const align = Number.isInteger(alignment) && alignment > 0 ? alignment : DEFAULT_ALIGNMENT;
    let end = 0;
    for (let i = 0; i < count; i++) {
        await r.string();
        const dims = await r.u32();
        if (dims > 8) throw new GgufError('a tensor has more dimensions than GGUF allows');
        let elements = 1;
        for (let d = 0; d < dims; d++) elements *= await r.u64();
        const type = await r.u32();
        const offset = await r.u64();
        const block = TENSOR_BLOCKS[type];
        const bytes = block ? Math.ceil(elements / block[0]) * block[1] : 1;
        end = Math.max(end, offset + bytes);
    }
    const dataStart = Math.ceil(r.pos / align) * align;
    return dataStart + end;
}

// Writes a GGUF file from metadata entries [key, type, value] (arrays as
// [key, TYPE.ARRAY, {type, values}]) and F32 tensors {name, dims, data: Float32Array}.
function encodeGguf(entries, tensors, alignment = DEFAULT_ALIGNMENT) {
    const parts = [];
    const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); parts.push(b); };
    const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); parts.push(b); };
    const str = (s) => { const b = Buffer.from(s, 'utf8'); u64(b.length); parts.push(b); };
    const scalar = (type, v) => {
        if (type === TYPE.STRING) return str(v);
        const b = Buffer.alloc(FIXED_SIZE[type]);
        if (type === TYPE.UINT32) b.writeUInt32LE(v);
        else if (type === TYPE.INT32) b.writeInt32LE(v);
        else if (type === TYPE.FLOAT32) b.writeFloatLE(v);
        else if (type === TYPE.BOOL || type === TYPE.UINT8) b.writeUInt8(v ? Number(v) : 0);
        else if (type === TYPE.UINT64) b.writeBigUInt64LE(BigInt(v));
        else throw new Error('encodeGguf: unsupported type ' + type);
        return parts.push(b);
    };
    u32(MAGIC);
    u32(3);
    u64(tensors.length);
    u64(entries.length);
    for (const [key, type, value] of entries) {
        str(key);
        u32(type);
        if (type === TYPE.ARRAY) {
            u32(value.type);
            u64(value.values.length);
            for (const v of value.values) scalar(value.type, v);
        } else {
            scalar(type, value);
        }
    }
    let offset = 0;
    const offsets = [];
    for (const t of tensors) {
        str(t.name);
        u32(t.dims.length);
        for (const d of t.dims) u64(d);
        u32(0); // F32
        u64(offset);
        offsets.push(offset);
        offset += Math.ceil((t.data.length * 4) / alignment) * alignment;
    }
    const header = Buffer.concat(parts);
    const dataStart = Math.ceil(header.length / alignment) * alignment;
    const out = Buffer.alloc(dataStart + offset);
    header.copy(out, 0);
    tensors.forEach((t, i) => Buffer.from(t.data.buffer, t.data.byteOffset, t.data.length * 4)
        .copy(out, dataStart + offsets[i]));
    return out;
}

module.exports = { readGguf, encodeGguf, GgufError, TYPE, FILE_TYPES };

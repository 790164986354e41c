#!/usr/bin/env node
'use strict';
// Writes a small llama-architecture GGUF with seeded random weights and a byte-level vocabulary,
// so tests and benchmarks run real llama.cpp without downloading a model.
//   make-tiny-gguf.js OUT.gguf [--embd 64] [--layers 2] [--ff 128] [--heads 4] [--ctx 1024] [--seed 1]
const fs = require('node:fs');
const path = require('node:path');
const { encodeGguf, TYPE } = require('../host/lib/gguf');

const SPECIAL = ['<unk>', '<s>', '</s>'];
// Spaces become U+2581 in this tokenizer; one normal token for it keeps text round-tripping.
const SPACE = '\u2581';

function random(seed) {
    let a = seed >>> 0;
    return () => {
        a = (a + 0x6d2b79f5) >>> 0;
        let t = a;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}

function tinyModel({ embd = 64, layers = 2, ff = 128, heads = 4, ctx = 1024, seed = 1, name = 'Tiny Random Llama' } = {}) {
    const rnd = random(seed);
    const vocab = [...SPECIAL, SPACE];
    for (let b = 0; b < 256; b++) vocab.push('<0x' + b.toString(16).toUpperCase().padStart(2, '0') + '>');
    const fill = (n, scale) => Float32Array.from({ length: n }, () => (rnd() * 2 - 1) * scale);
    const ones = (n) => new Float32Array(n).fill(1);
    const tensors = [{ name: 'token_embd.weight', dims: [embd, vocab.length], data: fill(embd * vocab.length, 1) }];
    for (let i = 0; i < layers; i++) {
        const w = (suffix, a, b) => tensors.push({ name: `blk.${i}.${suffix}`, dims: [a, b], data: fill(a * b, 1 / Math.sqrt(a)) });
        tensors.push({ name: `blk.${i}.attn_norm.weight`, dims: [embd], data: ones(embd) });
        w('attn_q.weight', embd, embd);
        w('attn_k.weight', embd, embd);
        w('attn_v.weight', embd, embd);
        w('attn_output.weight', embd, embd);
        tensors.push({ name: `blk.${i}.ffn_norm.weight`, dims: [embd], data: ones(embd) });
        w('ffn_gate.weight', embd, ff);
        w('ffn_up.weight', embd, ff);
        w('ffn_down.weight', ff, embd);
    }
    tensors.push({ name: 'output_norm.weight', dims: [embd], data: ones(embd) });
    // Wide logits make sampling all but greedy; the special tokens get none, so a reply never
    // ends early on a random end-of-text and always runs to the token limit it is given.
    const output = fill(embd * vocab.length, 8 * Math.sqrt(3 / embd));
    output.fill(0, 0, embd * SPECIAL.length);
    tensors.push({ name: 'output.weight', dims: [embd, vocab.length], data: output });

    const u32 = TYPE.UINT32;
    const entries = [
        ['general.architecture', TYPE.STRING, 'llama'],
        ['general.name', TYPE.STRING, name],
        ['general.file_type', u32, 0],
        ['llama.context_length', u32, ctx],
        ['llama.embedding_length', u32, embd],
        ['llama.block_count', u32, layers],
        ['llama.feed_forward_length', u32, ff],
        ['llama.attention.head_count', u32, heads],
        ['llama.attention.head_count_kv', u32, heads],
        ['llama.rope.dimension_count', u32, embd / heads],
        ['llama.attention.layer_norm_rms_epsilon', TYPE.FLOAT32, 1e-5],
        ['llama.vocab_size', u32, vocab.length],
        ['tokenizer.ggml.model', TYPE.STRING, 'llama'],
        ['tokenizer.ggml.tokens', TYPE.ARRAY, { type: TYPE.STRING, values: vocab }],
        ['tokenizer.ggml.scores', TYPE.ARRAY, { type: TYPE.FLOAT32, values: vocab.map(() => 0) }],
        ['tokenizer.ggml.token_type', TYPE.ARRAY, {
            type: TYPE.INT32, values: vocab.map((t, i) => (i === 0 ? 2 : i < SPECIAL.length ? 3 : t === SPACE ? 1 : 6)),
        }],
        ['tokenizer.ggml.unknown_token_id', u32, 0],
        ['tokenizer.ggml.bos_token_id', u32, 1],
        ['tokenizer.ggml.eos_token_id', u32, 2],
        ['tokenizer.ggml.add_bos_token', TYPE.BOOL, true],
        ['tokenizer.ggml.add_space_prefix', TYPE.BOOL, false],
    ];
    return encodeGguf(entries, tensors);
}

function writeTinyModel(file, options) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, tinyModel(options));
    return file;
}

if (require.main === module) {
    const [out, ...rest] = process.argv.slice(2);
    if (!out) {
        process.stderr.write('usage: make-tiny-gguf.js OUT.gguf [--embd N] [--layers N] [--ff N] [--heads N] [--ctx N] [--seed N]\n');
        process.exit(2);
    }
    const options = {};
    for (let i = 0; i < rest.length; i += 2) options[rest[i].replace(/^--/, '')] = Number(rest[i + 1]);
    writeTinyModel(path.resolve(out), options);
}

module.exports = { tinyModel, writeTinyModel };

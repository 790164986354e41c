'use strict';
// The models the demo engine offers. Each entry carries what the model list shows plus how the
// demo behaves with it, so every engine and drafter state can be reached on purpose.
const MB = 1024 * 1024;

const CATALOGUE = [
    {
        id: 'Qwen/Qwen2.5-7B-Instruct-GGUF',
        name: 'Qwen/Qwen2.5-7B-Instruct',
        quant: 'Q4_K_M',
        engine: 'quold',
        drafters: { state: 'missing', download: 412 * MB, gain: 0.34 },
    },
    {
        id: 'gemma-2-9b-it-Q6_K.gguf',
        name: 'gemma-2-9b-it-Q6_K.gguf',
        quant: 'Q6_K',
        engine: 'quold',
        drafters: { state: 'missing', download: 640 * MB, gain: 0.27 },
    },
    {
        id: 'meta-llama/Llama-3.2-3B-Instruct',
        name: 'meta-llama/Llama-3.2-3B-Instruct',
        quant: 'Q8_0',
        engine: 'quold',
        drafters: { state: 'unsupported' },
    },
    {
        id: 'mistral-7b-instruct-v0.3.Q5_K_M.gguf',
        name: 'models/Mistral-7B-Instruct-v0.3.Q5_K_M.GGUF',
        quant: 'Q5_K_M',
        engine: 'llama.cpp',
    },
    {
        id: 'phi-3.5-mini-instruct-Q4_0.gguf',
        name: 'Phi-3.5-mini-instruct',
        quant: 'Q4_0',
        engine: 'llama.cpp',
        // This download is damaged on purpose: loading it always ends in the error state.
        fails: 'The model file is damaged: tensor blk.21.ffn_down has the wrong size.',
        failsAt: 35,
    },
    {
        id: 'openrouter:meta-llama/llama-3.3-70b-instruct',
        name: 'meta-llama/llama-3.3-70b-instruct',
        quant: 'remote',
        backend: 'remote',
        engine: 'remote',
    },
    {
        id: 'openrouter:deepseek/deepseek-r1',
        name: 'deepseek/deepseek-r1',
        quant: 'remote',
        backend: 'remote',
        engine: 'remote',
        needsKey: true,
    },
    {
        id: 'studio.local:llama3.1:latest',
        name: 'llama3.1:latest',
        quant: 'Q4_K_M',
        backend: 'host',
        hostName: 'studio.local',
        engine: 'remote',
    },
];

// The record GET /api/models lists for one entry.
function listed(entry) {
    const out = { id: entry.id, name: entry.name };
    if (entry.quant !== undefined) out.quant = entry.quant;
    // A demo entry runs nowhere: it never claims to be on this computer.
    out.backend = entry.backend || 'demo';
    if (entry.hostName !== undefined) out.hostName = entry.hostName;
    if (entry.needsKey) out.needsKey = true;
    out.engine = entry.engine;
    out.demo = true;
    return out;
}

module.exports = { CATALOGUE, listed };

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

// Evaluated the way the shell does: a classic script in a bare context, then the global called.
function loadShortModelName() {
    const file = path.join(__dirname, '..', 'public', 'model-name.js');
    const context = vm.createContext({});
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
    assert.equal(typeof context.shortModelName, 'function');
    return context.shortModelName;
}

test('short model names keep the last path piece without .gguf or :latest', () => {
    const shortModelName = loadShortModelName();
    const cases = [
        ['models/Mistral-7B-Instruct-v0.3.Q5_K_M.GGUF', 'Mistral-7B-Instruct-v0.3.Q5_K_M'],
        ['Qwen/Qwen2.5-7B-Instruct', 'Qwen2.5-7B-Instruct'],
        ['gemma-2-9b-it-Q6_K.gguf', 'gemma-2-9b-it-Q6_K'],
        ['llama3.1:latest', 'llama3.1'],
        ['llama3.1:Latest', 'llama3.1:Latest'],
        ['llama3.1:8b', 'llama3.1:8b'],
        ['a:b:latest', 'a:b'],
        ['org/model/', 'model'],
        ['  Padded Name\t', 'Padded Name'],
        ['.gguf', '.gguf'],
        ['folder/ ', 'folder/ '],
        ['///', '///'],
        ['', ''],
    ];
    for (const [name, expected] of cases) {
        assert.equal(shortModelName(name, {}), expected, name);
        assert.equal(shortModelName(name, { quant: 'Q4_K_M' }), expected, name + ' with a label');
    }
});

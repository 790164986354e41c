'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { defaultThreads, cpuList } = require('../lib/threads');

test('llama.cpp gets the physical cores this process may use, less the share other work keeps busy', () => {
    const table = [
        // affinity, physical, busy, threads
        [15, 15, 0, 15],
        [16, 8, 0, 8], // hyperthreads of a core count once
        [4, undefined, 0, 4], // no topology: the affinity alone
        [2, 8, 0, 2], // pinned to fewer CPUs than the machine's cores
        [1, 1, 0, 1],
        [16, 8, 4, 6],
        [8, 4, 2, 3],
        [15, 15, 13, 2],
        [15, 15, 20, 1], // a machine busier than it has CPUs: one worker, which never waits for another
        [15, 15, 0.9, 14],
        [8, 4, -1, 4],
    ];
    for (const [affinity, physical, busy, threads] of table) {
        assert.equal(defaultThreads(affinity, physical, busy), threads, JSON.stringify([affinity, physical, busy]));
    }
});

test('the kernel\'s CPU lists are read as the CPUs they name', () => {
    assert.deepEqual(cpuList('0-3,8,10-11\n'), [0, 1, 2, 3, 8, 10, 11]);
    assert.deepEqual(cpuList('5'), [5]);
    assert.deepEqual(cpuList(''), []);
});

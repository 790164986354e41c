'use strict';
// How many threads llama.cpp computes with. Its workers wait for each other at every step of a
// token, so a worker more than the cores free to run it stalls them all: on a busy machine a
// small model ran twenty times slower on every core than on one or two. So the count is the
// physical cores this process may use, less the share other work keeps busy, decided at each load.
const fs = require('node:fs');
const os = require('node:os');

// The rule: `affinity` CPUs this process may run on, `physical` cores among them (undefined when
// unknown), `busy` of those CPUs taken by other work (the machine's load, in its share of them).
function defaultThreads(affinity, physical, busy = 0) {
    const cores = Math.max(1, Math.min(affinity, physical || affinity));
    const taken = Math.min(Math.max(busy, 0), affinity);
    return Math.max(1, Math.floor((cores * (affinity - taken)) / affinity));
}

// "0-3,8,10-11" as the list of CPU numbers it names.
function cpuList(text) {
    const cpus = [];
    for (const part of String(text).trim().split(',')) {
        const m = /^(\d+)(?:-(\d+))?$/.exec(part.trim());
        if (!m) continue;
        for (let c = Number(m[1]); c <= Number(m[2] ?? m[1]); c++) cpus.push(c);
    }
    return cpus;
}

// The physical cores among the CPUs this process may run on (hyperthreads of one core count
// once), or undefined where the system does not say.
function physicalCores() {
    try {
        const allowed = /^Cpus_allowed_list:\s*(.+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
        if (!allowed) return undefined;
        const cores = new Set();
        for (const cpu of cpuList(allowed[1])) {
            const dir = `/sys/devices/system/cpu/cpu${cpu}/topology/`;
            const read = (name) => fs.readFileSync(dir + name, 'utf8').trim();
            cores.add(read('physical_package_id') + ':' + read('core_id'));
        }
        return cores.size || undefined;
    } catch {
        return undefined;
    }
}

function affinityCount() {
    return os.availableParallelism ? os.availableParallelism() : os.cpus().length;
}

// NIMBAL_LLAMA_THREADS when set, else the rule for this moment's machine.
function threadCount(env = process.env) {
    const n = Number(env.NIMBAL_LLAMA_THREADS);
    if (Number.isInteger(n) && n > 0) return n;
    const affinity = affinityCount();
    const busy = (os.loadavg()[0] * affinity) / Math.max(1, os.cpus().length);
    return defaultThreads(affinity, physicalCores(), busy);
}

// The most the rule can give: the threads llama.cpp is started with.
function maxThreadCount(env = process.env) {
    const n = Number(env.NIMBAL_LLAMA_THREADS);
    if (Number.isInteger(n) && n > 0) return n;
    return defaultThreads(affinityCount(), physicalCores());
}

module.exports = { defaultThreads, physicalCores, threadCount, maxThreadCount, cpuList };

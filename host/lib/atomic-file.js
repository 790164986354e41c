'use strict';
// The one way the host writes a file that readers must never see half-written. Work on one file
// is done in the order it was asked for; each write goes to a temporary file of its own beside
// the target, is flushed to the disk and only then renamed over it, so a reader (or the next run
// after a crash) finds the old text or the new one, whole.
const fsp = require('node:fs/promises');
const path = require('node:path');
const crypto = require('node:crypto');

const queues = new Map();

// Runs `work` once every earlier piece of work on `file` has ended, however it ended; resolves
// or rejects as `work` does.
function inFileOrder(file, work) {
    const key = path.resolve(file);
    const run = (queues.get(key) || Promise.resolve()).then(() => work());
    const tail = run.then(() => {}, () => {});
    queues.set(key, tail);
    tail.then(() => {
        if (queues.get(key) === tail) queues.delete(key);
    });
    return run;
}

async function replace(file, text, mode) {
    const tmp = `${file}.${process.pid}-${crypto.randomBytes(6).toString('hex')}.tmp`;
    let handle;
    try {
        handle = await fsp.open(tmp, 'wx', mode);
        await handle.writeFile(text);
        await handle.sync();
        await handle.close();
        handle = undefined;
        await fsp.rename(tmp, file);
    } catch (err) {
        if (handle) await handle.close().catch(() => {});
        await fsp.rm(tmp, { force: true }).catch(() => {});
        throw err;
    }
    // The rename lasts a power cut only once the folder is flushed too; where a system cannot
    // flush a folder the file itself is still whole.
    try {
        const folder = await fsp.open(path.dirname(file), 'r');
        try {
            await folder.sync();
        } finally {
            await folder.close();
        }
    } catch {
        // best effort
    }
}

// Replaces `file` with `text`, after any earlier work on it.
function writeAtomically(file, text, { mode = 0o600 } = {}) {
    return inFileOrder(file, () => replace(file, text, mode));
}

// Reads, changes and writes `file` with no other work on it in between: `change` resolves with
// the new text, or undefined to leave the file as it is.
function updateAtomically(file, change, { mode = 0o600 } = {}) {
    return inFileOrder(file, async () => {
        const text = await change();
        if (text !== undefined) await replace(file, text, mode);
    });
}

module.exports = { writeAtomically, updateAtomically, inFileOrder };

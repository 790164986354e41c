'use strict';
// The product identity the host shares with the shell, read from product.json beside host.js.
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');

const DEFAULTS = { name: 'Nimbal', lab: 'Nimbal Labs', dataDir: 'nimbal' };

function readProduct(root) {
    let config = {};
    try {
        const parsed = JSON.parse(fs.readFileSync(path.join(root, 'product.json'), 'utf8'));
        if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) config = parsed;
    } catch {
        // A missing or broken file falls back to the defaults, as the shell does.
    }
    const name = typeof config.name === 'string' && config.name !== '' ? config.name : DEFAULTS.name;
    const lab = typeof config.lab === 'string' ? config.lab : DEFAULTS.lab;
    const dataDir = typeof config.dataDir === 'string' ? config.dataDir : DEFAULTS.dataDir;
    return { name, lab, dataDir };
}

// $XDG_DATA_HOME/<dataDir>, else ~/.local/share/<dataDir>. A relative XDG_DATA_HOME is invalid
// by the XDG rules and is ignored.
function dataDirFor(product, env = process.env) {
    const leaf = product.dataDir && !product.dataDir.includes('/') && product.dataDir !== '..'
        ? product.dataDir
        : DEFAULTS.dataDir;
    const xdg = env.XDG_DATA_HOME;
    const base = xdg && path.isAbsolute(xdg)
        ? xdg
        : path.join(env.HOME || os.homedir(), '.local', 'share');
    return path.join(base, leaf);
}

// Makes the data folder, owner-only. It holds the keys (api-server.json, machines.json) and the
// chats in owner-only files, which is worth nothing in a folder others may write to: another user
// could put a settings file of their own in place of ours. So a folder found writable by others
// is made writable by its owner alone (one that is not ours cannot be, and the host stops).
function makeDataDir(dir) {
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const { mode } = fs.statSync(dir);
    if (mode & 0o022) fs.chmodSync(dir, mode & 0o755);
}

module.exports = { readProduct, dataDirFor, makeDataDir };

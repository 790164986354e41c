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

module.exports = { readProduct, dataDirFor };

'use strict';
// The bundle's copy of the host (packaging/assemble-resources.cmake) leaves out the packages only
// the host's tests use.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { tempDir } = require('./harness.inc');

const SCRIPT = path.resolve(__dirname, '..', '..', 'packaging', 'assemble-resources.cmake');
const hasCmake = (() => {
    try {
        execFileSync('cmake', ['--version']);
        return true;
    } catch {
        return false;
    }
})();

test('the bundle copies the host\'s packages but those its lock marks as dev', { skip: !hasCmake && 'no cmake' }, (t) => {
    const src = tempDir(t);
    const dst = tempDir(t);
    const packages = {
        '': { name: 'host' },
        'node_modules/keep': {},
        'node_modules/dev.tool': { dev: true },
        'node_modules/devXtool': {}, // the dot above is not a wildcard
        'node_modules/@scope/tester': { dev: true },
        'node_modules/@scope/runtime': {},
        'node_modules/keep/node_modules/nested-dev': { dev: true },
    };
    fs.writeFileSync(path.join(src, 'package-lock.json'), JSON.stringify({ lockfileVersion: 3, packages }));
    fs.writeFileSync(path.join(src, 'host.js'), '');
    for (const name of Object.keys(packages).filter((n) => n !== '')) {
        fs.mkdirSync(path.join(src, name), { recursive: true });
        fs.writeFileSync(path.join(src, name, 'package.json'), '{}');
    }
    execFileSync('cmake', [`-DSRC=${src}`, `-DDST=${dst}`, '-P', SCRIPT], { env: { ...process.env, NIMBAL_BUNDLE: '0' } });
    const copied = (name) => fs.existsSync(path.join(dst, 'app', name, 'package.json'));
    assert.ok(fs.existsSync(path.join(dst, 'app', 'host.js')));
    for (const [name, entry] of Object.entries(packages)) {
        if (name !== '') assert.equal(copied(name), !entry.dev, name);
    }
});

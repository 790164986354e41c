'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, tempDir } = require('./harness.inc');

test('picked documents come back as text, cut at 256 KiB, each failure on its own', async (t) => {
    const host = await startHost(t);
    const dir = tempDir(t);
    const notes = path.join(dir, 'notes.txt');
    fs.writeFileSync(notes, 'héllo\n');
    const big = path.join(dir, 'big.log');
    fs.writeFileSync(big, 'a'.repeat(256 * 1024 + 10));
    const binary = path.join(dir, 'image.bin');
    fs.writeFileSync(binary, Buffer.from([0x89, 0x50, 0x00, 0x47]));
    const folder = path.join(dir, 'folder');
    fs.mkdirSync(folder);
    const missing = path.join(dir, 'gone.txt');

    const paths = [notes, big, binary, folder, 'relative.txt', missing];
    const res = await host.api('POST', '/api/documents', { paths });
    assert.equal(res.status, 200);
    const docs = res.json.documents;
    assert.deepEqual(docs.map((d) => d.path), paths, 'one answer per path, in order');
    assert.deepEqual(docs.map((d) => d.name), ['notes.txt', 'big.log', 'image.bin', 'folder', 'relative.txt', 'gone.txt']);
    assert.deepEqual(docs[0], { path: notes, name: 'notes.txt', size: 7, text: 'héllo\n', truncated: false });
    assert.equal(docs[1].size, 256 * 1024 + 10);
    assert.equal(docs[1].truncated, true);
    assert.equal(docs[1].text, 'a'.repeat(256 * 1024));
    assert.equal(docs[2].error, 'not a text file');
    assert.equal(docs[2].text, undefined);
    assert.equal(docs[3].error, 'not a file');
    assert.equal(docs[4].error, 'not an absolute path');
    assert.match(docs[5].error, /ENOENT/);
    for (const d of docs.slice(2)) assert.equal(d.text, undefined, d.name);
});

test('a document request names paths, at most sixteen, and needs the session', async (t) => {
    const host = await startHost(t);
    const dir = tempDir(t);
    const file = path.join(dir, 'a.txt');
    fs.writeFileSync(file, 'x');
    for (const body of [{}, { paths: 'a.txt' }, { paths: [file, 5] }]) {
        const res = await host.api('POST', '/api/documents', body);
        assert.equal(res.status, 400, JSON.stringify(body));
        assert.deepEqual(res.json, { ok: false, error: '"paths" must be an array of file paths.' });
    }
    const sixteen = await host.api('POST', '/api/documents', { paths: Array(16).fill(file) });
    assert.equal(sixteen.status, 200);
    assert.equal(sixteen.json.documents.length, 16);
    const seventeen = await host.api('POST', '/api/documents', { paths: Array(17).fill(file) });
    assert.equal(seventeen.status, 400);
    assert.deepEqual(seventeen.json, { ok: false, error: 'Attach at most 16 documents at once.' });
    const anonymous = await host.api('POST', '/api/documents', { paths: [file] }, { 'x-session-token': 'wrong' });
    assert.equal(anonymous.status, 401);
    assert.equal(anonymous.json.documents, undefined);
});

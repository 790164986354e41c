'use strict';
// JSON texts of long lists of records: each record is encoded once per record object (a list
// source that hands back the same object for an unchanged record is never encoded again), and a
// long list in slices with a turn of the event loop between them, so ten thousand records do not
// hold up the host's other replies.
const { performance } = require('node:perf_hooks');

// The longest an encoding holds the event loop at a time.
const SLICE_MS = 8;

const texts = new WeakMap();

function recordText(record) {
    if (record === null || typeof record !== 'object') return JSON.stringify(record);
    let text = texts.get(record);
    if (text === undefined) {
        text = JSON.stringify(record);
        texts.set(record, text);
    }
    return text;
}

// Resolves with each record's text, in order.
async function recordTexts(records) {
    const out = new Array(records.length);
    let since = performance.now();
    for (let i = 0; i < records.length; i++) {
        out[i] = recordText(records[i]);
        if ((i & 63) === 63 && performance.now() - since > SLICE_MS) {
            await new Promise((resolve) => setImmediate(resolve));
            since = performance.now();
        }
    }
    return out;
}

// A reply body already encoded as JSON, which sendJson sends as it is.
class JsonText {
    constructor(text) {
        this.text = text;
    }
}

module.exports = { recordText, recordTexts, JsonText };

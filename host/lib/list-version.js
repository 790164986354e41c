'use strict';
// The version of a list as encoded: the same while every record's text stays the same and in
// the same order, a new one at any change. It is sent as the list's ETag, so a reader that kept
// the list (the shell's status menu) asks again with If-None-Match and is answered 304 instead
// of the whole list. A tag also names this run of the host, so one kept from an earlier host
// never matches a later host's list.
const crypto = require('node:crypto');

class ListVersion {
    constructor() {
        this.run = crypto.randomBytes(6).toString('hex');
        this.count = 0;
        this.texts = undefined;
        this.body = undefined;
    }

    // The tag and the whole JSON text of { [member]: records } for these record texts; the text
    // is joined once per version.
    of(member, texts) {
        const same = this.texts !== undefined && this.texts.length === texts.length &&
            texts.every((text, i) => text === this.texts[i]);
        if (!same) {
            this.texts = texts;
            this.count++;
            this.body = undefined;
        }
        if (this.body === undefined) this.body = `{${JSON.stringify(member)}:[${texts.join(',')}]}`;
        return { tag: `"${this.run}-${this.count}"`, text: this.body };
    }
}

// Whether an If-None-Match header names `tag` (weak or strong, one of a list, or "*").
function matchesTag(header, tag) {
    if (typeof header !== 'string') return false;
    return header.split(',').some((t) => {
        const one = t.trim();
        return one === '*' || one === tag || one === `W/${tag}`;
    });
}

module.exports = { ListVersion, matchesTag };

'use strict';
// What the page keeps between runs: its chats and its own settings. The page's origin changes
// with the port on every run, so browser storage would not survive; the data folder does.
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { HttpError, isObject } = require('./http-util');
const { writeAtomically, updateAtomically, inFileOrder } = require('./atomic-file');

const ID = /^[A-Za-z0-9_-]{1,64}$/;
const MAX_CHAT = 4 * 1024 * 1024;
const PAGE_PREFS = ['theme', 'gpuMode', 'lastModel', 'sidebar', 'inspector', 'dismissedNotes'];

class PageStore {
    constructor(dataDir) {
        this.chatsDir = path.join(dataDir, 'chats');
        this.prefsFile = path.join(dataDir, 'page-prefs.json');
        fs.mkdirSync(this.chatsDir, { recursive: true, mode: 0o700 });
    }

    chatFile(id) {
        if (typeof id !== 'string' || !ID.test(id)) throw new HttpError(400, 'A chat id is 1 to 64 letters, digits, "-" or "_".');
        return path.join(this.chatsDir, id + '.json');
    }

    async listChats() {
        const chats = [];
        for (const name of await fsp.readdir(this.chatsDir)) {
            if (!name.endsWith('.json') || !ID.test(name.slice(0, -5))) continue;
            try {
                const chat = JSON.parse(await fsp.readFile(path.join(this.chatsDir, name), 'utf8'));
                if (isObject(chat) && chat.id === name.slice(0, -5)) chats.push(chat);
            } catch {
                // A damaged chat file is skipped rather than breaking the whole list.
            }
        }
        chats.sort((a, b) => (Number(b.updated) || 0) - (Number(a.updated) || 0));
        return { chats };
    }

    async saveChat(id, chat) {
        const file = this.chatFile(id);
        if (!isObject(chat) || !Array.isArray(chat.messages)) throw new HttpError(400, 'A chat needs a "messages" array.');
        const text = JSON.stringify({ ...chat, id });
        if (text.length > MAX_CHAT) throw new HttpError(413, 'The chat is too large to save.');
        await writeAtomically(file, text);
        return { ok: true };
    }

    async deleteChat(id) {
        const file = this.chatFile(id);
        // After any save of it asked for earlier, so a deleted chat does not come back.
        await inFileOrder(file, () => fsp.rm(file, { force: true }));
        return { ok: true };
    }

    async prefs() {
        try {
            const value = JSON.parse(await fsp.readFile(this.prefsFile, 'utf8'));
            return isObject(value) ? value : {};
        } catch {
            return {};
        }
    }

    async setPrefs(changes) {
        for (const k of Object.keys(changes)) {
            if (!PAGE_PREFS.includes(k)) throw new HttpError(400, `Unknown page setting ${k}.`);
        }
        // The page sends settings close together (the load dialog: gpuMode, then lastModel);
        // each change is made to what the one before it wrote.
        let prefs;
        await updateAtomically(this.prefsFile, async () => {
            prefs = await this.prefs();
            for (const [k, v] of Object.entries(changes)) {
                if (v === null) delete prefs[k];
                else prefs[k] = v;
            }
            return JSON.stringify(prefs);
        });
        return prefs;
    }
}

module.exports = { PageStore };

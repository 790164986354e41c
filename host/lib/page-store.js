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

// The chat list is the chats' summaries (every field but the messages, and their count); a chat's
// messages are read when it is opened. The summaries are kept in an index beside the chats, each
// with the size and modification time of the file it was read from, so a list parses only the
// files changed since (by an older version, or a copy of the folder): a store of many long
// chats is listed from one small file. The chat files stay as they always were, whole JSON
// chats, and the index is only ever a cache of them; its name is no chat id's, so a version
// that knows nothing of it passes it by.
const INDEX = '.index.json';

function summaryOf(chat, id) {
    const { messages, ...rest } = chat;
    return { ...rest, id, messageCount: messages.length };
}

function isChat(value, id) {
    return isObject(value) && value.id === id && Array.isArray(value.messages);
}

class PageStore {
    constructor(dataDir) {
        this.chatsDir = path.join(dataDir, 'chats');
        this.indexFile = path.join(this.chatsDir, INDEX);
        this.prefsFile = path.join(dataDir, 'page-prefs.json');
        fs.mkdirSync(this.chatsDir, { recursive: true, mode: 0o700 });
        // id -> { summary, size, mtimeMs }, read from the index at the first list.
        this.index = null;
        // The last save or delete asked for each chat: only that one's outcome is indexed.
        this.latest = new Map();
    }

    chatFile(id) {
        if (typeof id !== 'string' || !ID.test(id)) throw new HttpError(400, 'A chat id is 1 to 64 letters, digits, "-" or "_".');
        return path.join(this.chatsDir, id + '.json');
    }

    async loadIndex() {
        if (this.index) return this.index;
        const index = new Map();
        try {
            const saved = JSON.parse(await fsp.readFile(this.indexFile, 'utf8'));
            for (const [id, entry] of Object.entries(isObject(saved) && isObject(saved.chats) ? saved.chats : {})) {
                if (ID.test(id) && isObject(entry) && isObject(entry.summary) && entry.summary.id === id) index.set(id, entry);
            }
        } catch {
            // No index yet, or a damaged one: it is built again from the chats.
        }
        // A save that ended while the index was read is newer than what it read.
        if (!this.index) this.index = index;
        return this.index;
    }

    saveIndex() {
        return writeAtomically(this.indexFile, JSON.stringify({ version: 1, chats: Object.fromEntries(this.index) }));
    }

    async listChats() {
        const index = await this.loadIndex();
        const ids = (await fsp.readdir(this.chatsDir)).filter((n) => n.endsWith('.json') && ID.test(n.slice(0, -5))).map((n) => n.slice(0, -5));
        let changed = false;
        const chats = await Promise.all(ids.map(async (id) => {
            const file = path.join(this.chatsDir, id + '.json');
            try {
                const { size, mtimeMs } = await fsp.stat(file);
                const known = index.get(id);
                if (known && known.size === size && known.mtimeMs === mtimeMs) return known.summary;
                const chat = JSON.parse(await fsp.readFile(file, 'utf8'));
                if (!isChat(chat, id)) return null;
                const summary = summaryOf(chat, id);
                index.set(id, { summary, size, mtimeMs });
                changed = true;
                return summary;
            } catch {
                // A damaged chat file is skipped rather than breaking the whole list.
                return null;
            }
        }));
        const present = new Set(ids);
        for (const id of index.keys()) {
            if (!present.has(id)) {
                index.delete(id);
                changed = true;
            }
        }
        if (changed) await this.saveIndex().catch(() => {});
        const list = chats.filter(Boolean);
        list.sort((a, b) => (Number(b.updated) || 0) - (Number(a.updated) || 0));
        return { chats: list };
    }

    async readChat(id) {
        const file = this.chatFile(id);
        let chat;
        try {
            chat = JSON.parse(await fsp.readFile(file, 'utf8'));
        } catch (err) {
            if (err.code === 'ENOENT') throw new HttpError(404, 'There is no such chat.');
            throw new HttpError(500, 'The chat could not be read.');
        }
        if (!isChat(chat, id)) throw new HttpError(500, 'The chat could not be read.');
        return chat;
    }

    async saveChat(id, chat) {
        const file = this.chatFile(id);
        if (!isObject(chat) || !Array.isArray(chat.messages)) throw new HttpError(400, 'A chat needs a "messages" array.');
        const text = JSON.stringify({ ...chat, id });
        if (text.length > MAX_CHAT) throw new HttpError(413, 'The chat is too large to save.');
        const turn = {};
        this.latest.set(id, turn);
        await writeAtomically(file, text);
        if (this.latest.get(id) === turn) {
            this.latest.delete(id);
            const index = await this.loadIndex();
            try {
                const { size, mtimeMs } = await fsp.stat(file);
                index.set(id, { summary: summaryOf({ ...chat, id }, id), size, mtimeMs });
            } catch {
                index.delete(id);
            }
            await this.saveIndex().catch(() => {});
        }
        return { ok: true };
    }

    async deleteChat(id) {
        const file = this.chatFile(id);
        const turn = {};
        this.latest.set(id, turn);
        // After any save of it asked for earlier, so a deleted chat does not come back.
        await inFileOrder(file, () => fsp.rm(file, { force: true }));
        if (this.latest.get(id) === turn) {
            this.latest.delete(id);
            const index = await this.loadIndex();
            if (index.delete(id)) await this.saveIndex().catch(() => {});
        }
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

// The page's one state object, the chat it shows, and saving the page's own preferences.
import { api } from './api.js';
import { toast } from './toast.js';

export const state = {
    tab: 'chat',
    prevTab: 'chat',
    info: { name: 'Nimbal' },
    engine: { status: 'idle' },
    core: { status: 'idle' },
    drafters: null,
    models: [],
    // Counts the model list's changes, so a part can tell a new list without comparing it.
    modelsVersion: 0,
    server: null,
    // Other machines, as the host lists them; null until it has.
    machines: null,
    prefs: {},
    page: { theme: 'system', gpuMode: 'auto', sidebar: true, inspector: true },
    chats: [],
    chatId: null,
    pending: [],
    streaming: null,
    lastRun: null,
    revealKey: false,
    recording: false,
    booted: false,
};

export const currentChat = () => state.chats.find((c) => c.id === state.chatId) || null;

export const lastReply = () => {
    const c = currentChat();
    const m = c && c.messages[c.messages.length - 1];
    return m && m.role === 'assistant' ? m : null;
};

export async function savePage(changes) {
    Object.assign(state.page, changes);
    try {
        await api('POST', '/api/page-prefs', changes);
    } catch (err) {
        toast(err.message);
    }
}

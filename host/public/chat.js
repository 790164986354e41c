// The chat pane: the chat list, the messages shown, the composer's state, and the actions on
// the chat shown (new, select, export, rename, delete).
import { $, el, drawn, fresh, setText, setHidden } from './dom.js';
import { shortName } from './format.js';
import { drawTranscript } from './transcript.js';
import { api } from './api.js';
import { native } from './native.js';
import { state, currentChat } from './state.js';
import { toast } from './toast.js';
import { syncCommandButtons } from './commands.js';
import { showTab } from './layout.js';
import { renderInspector } from './inspector.js';
import { renderAttachments } from './documents.js';
import { openSwitcher } from './sheets.js';

function newId() {
    if (crypto.randomUUID) return crypto.randomUUID();
    return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
}

export function newChat() {
    showTab('chat');
    opening = null;
    const c = currentChat();
    if (!c || c.messages.length > 0) {
        const chat = { id: newId(), title: 'New chat', created: Date.now(), updated: Date.now(), messages: [] };
        state.chats.unshift(chat);
        state.chatId = chat.id;
    }
    state.pending = [];
    renderChat();
    focusInput();
}

export function focusInput() {
    showTab('chat');
    $('input').focus();
}

// The list holds each chat's summary; its messages are read from the host when it is first
// opened. Resolves once `chat` has them.
export async function loadChat(chat) {
    if (!chat || chat.messages) return;
    const whole = await api('GET', `/api/chats/${chat.id}`);
    if (!chat.messages) chat.messages = Array.isArray(whole.messages) ? whole.messages : [];
}

// Which chat was asked for last: a slower read of one asked for before does not take its place.
let opening = null;

async function selectChat(id) {
    if (state.streaming) return;
    const chat = state.chats.find((c) => c.id === id);
    if (!chat) return;
    opening = id;
    try {
        await loadChat(chat);
    } catch (err) {
        toast('The chat could not be opened: ' + err.message);
        return;
    }
    if (opening !== id || state.streaming) return;
    state.chatId = id;
    state.pending = [];
    renderChat();
    showTab('chat');
}

// Opens the newest chat, or none: the one shown at boot.
export async function openNewest() {
    const chat = state.chats[0] || null;
    try {
        await loadChat(chat);
        state.chatId = chat ? chat.id : null;
    } catch (err) {
        toast('The chat could not be opened: ' + err.message);
        state.chatId = null;
    }
}

const messageCount = (c) => (c.messages ? c.messages.length : Number(c.messageCount) || 0);

export async function persist(chat) {
    if (!chat || chat.messages.length === 0) return;
    // The count came with the list; the host counts the messages it is sent.
    const { messageCount: _, ...whole } = chat;
    try {
        await api('PUT', `/api/chats/${chat.id}`, whole);
    } catch (err) {
        toast('The chat was not saved: ' + err.message);
    }
}

// Drawn in one piece, and only when a title, the order or the chat shown changed.
function renderChatList() {
    const shown = state.chats.filter((c) => messageCount(c) > 0 || c.id === state.chatId);
    if (!fresh('chat-list', state.chatId, shown.map((c) => [c.id, c.title]))) return;
    const items = document.createDocumentFragment();
    for (const c of shown) {
        items.append(el('li', {}, el('button', {
            'aria-current': String(c.id === state.chatId), text: c.title || 'New chat', title: c.title,
            onclick: () => selectChat(c.id),
        })));
    }
    $('chat-list').replaceChildren(items);
}

const emptyText = () => (state.engine.status === 'ready'
    ? `${shortName(state.engine.model.name || state.engine.model.id)} is ready.${state.engine.demo ? ' Replies come from the demo engine.' : ''}`
    : 'Load a model first: press the model button at the top right, or open the Models tab.');
let drawnEmpty = null;

// Whether the empty chat's line no longer says what the engine's state would.
export function emptyChatIsStale() {
    return emptyText() !== drawnEmpty;
}

export function renderChat() {
    const c = currentChat();
    setText($('chat-title'), c && c.messages.length ? c.title : 'New chat');
    if (!c || c.messages.length === 0) {
        drawnEmpty = emptyText();
        drawTranscript(null, el('div', { class: 'empty' }, el('h2', { text: 'Ask anything' }), el('p', { text: drawnEmpty })));
    } else {
        drawnEmpty = null;
        drawTranscript(c);
    }
    renderChatList();
    renderAttachments();
    renderInspector();
    syncComposer();
    syncCommandButtons();
}

export function syncComposer() {
    const send = $('send');
    setText(send, state.streaming ? 'Stop' : 'Send');
    send.classList.toggle('danger', !!state.streaming);
    const ready = state.engine.status === 'ready';
    const notice = $('chat-notice');
    if (!ready && !state.streaming && state.noticeWanted) {
        const text = state.engine.status === 'loading' ? 'The model is still loading.' : 'Load a model to chat.';
        setHidden(notice, false);
        if (fresh('chat-notice', text)) {
            notice.replaceChildren(el('span', { text }), el('button', { class: 'ghost', text: 'Choose model', onclick: openSwitcher }));
        }
    } else if (!notice.hidden) {
        notice.hidden = true;
        drawn.delete('chat-notice');
    }
    if (ready) state.noticeWanted = false;
}

export function exportChat() {
    const chat = currentChat();
    if (!chat) return undefined;
    const lines = [`# ${chat.title}`, ''];
    for (const m of chat.messages) {
        lines.push(m.role === 'user' ? '**You**' : `**${shortName(m.modelName || m.model || 'Model')}**`, '');
        if (m.documents) for (const d of m.documents) lines.push(`> Attached: ${d.name}`, '');
        lines.push(m.content || m.error || '', '');
    }
    const text = lines.join('\n');
    const name = (chat.title.replace(/[\\/:*?"<>|\u0000-\u001f]+/g, ' ').trim() || 'chat') + '.md';
    if (native) {
        return native.saveText(name, text, 'md').then((r) => {
            if (r && r.saved) toast(`Saved ${r.name}`);
        });
    }
    const a = el('a', { href: URL.createObjectURL(new Blob([text], { type: 'text/markdown' })), download: name });
    document.body.append(a);
    a.click();
    setTimeout(() => {
        URL.revokeObjectURL(a.href);
        a.remove();
    }, 1000);
    return undefined;
}

export function openRename() {
    const chat = currentChat();
    $('rename-input').value = chat.title;
    $('rename').showModal();
    $('rename-input').select();
}

export function doRename() {
    const chat = currentChat();
    const title = $('rename-input').value.trim();
    if (chat && title) {
        chat.title = title;
        chat.updated = Date.now();
        persist(chat);
        renderChat();
    }
    $('rename').close();
}

export function openDelete() {
    $('delete-name').textContent = currentChat().title;
    $('confirm-delete').showModal();
}

export async function doDelete() {
    const chat = currentChat();
    $('confirm-delete').close();
    if (!chat) return;
    if (state.streaming && state.streaming.chatId === chat.id) state.streaming.ctl.abort();
    state.chats = state.chats.filter((c) => c.id !== chat.id);
    const next = state.chats[0];
    // Drawn before the host answers, while the closing sheet still chooses where the focus goes.
    state.chatId = next && next.messages ? next.id : null;
    renderChat();
    if (next && !next.messages) selectChat(next.id);
    try {
        await api('DELETE', `/api/chats/${chat.id}`);
    } catch (err) {
        toast(err.message);
    }
}

export function autosize() {
    const t = $('input');
    t.style.height = 'auto';
    t.style.height = Math.min(200, t.scrollHeight) + 'px';
}

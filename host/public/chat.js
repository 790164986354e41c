// The chat pane: the chat list, the messages shown, the composer's state, and the actions on
// the chat shown (new, select, export, rename, delete).
import { $, el, drawn, fresh, setText, setHidden } from './dom.js';
import { shortName } from './format.js';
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

function selectChat(id) {
    if (state.streaming) return;
    state.chatId = id;
    state.pending = [];
    renderChat();
    showTab('chat');
}

export async function persist(chat) {
    if (!chat || chat.messages.length === 0) return;
    try {
        await api('PUT', `/api/chats/${chat.id}`, chat);
    } catch (err) {
        toast('The chat was not saved: ' + err.message);
    }
}

function renderChatList() {
    const list = $('chat-list');
    list.replaceChildren();
    for (const c of state.chats) {
        if (c.messages.length === 0 && c.id !== state.chatId) continue;
        list.append(el('li', {}, el('button', {
            'aria-current': String(c.id === state.chatId), text: c.title || 'New chat', title: c.title,
            onclick: () => selectChat(c.id),
        })));
    }
}

function messageNode(m) {
    const node = el('div', { class: `msg ${m.role}${m.error ? ' error' : ''}` });
    if (m.documents && m.documents.length) {
        node.append(el('div', { class: 'docs' }, ...m.documents.map((d) => el('span', { class: 'chip', title: d.path || d.name }, el('span', { text: d.name })))));
    }
    node.append(document.createTextNode(m.content || ''));
    if (m.role === 'assistant') {
        const bits = [];
        if (m.error) bits.push(m.error);
        if (m.stats) {
            if (m.stats.stopped) bits.push('Stopped');
            if (m.stats.tokens) bits.push(`${m.stats.tokens} tokens`);
            if (m.stats.tokens && m.stats.ms) bits.push(`${(m.stats.tokens / (m.stats.ms / 1000)).toFixed(1)} tok/s`);
        }
        if (m.model) bits.push(shortName(m.modelName || m.model));
        if (bits.length) node.append(el('span', { class: 'meta', text: bits.join(' · ') }));
    }
    return node;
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
    const box = $('messages');
    box.replaceChildren();
    if (!c || c.messages.length === 0) {
        drawnEmpty = emptyText();
        box.append(el('div', { class: 'empty' }, el('h2', { text: 'Ask anything' }), el('p', { text: drawnEmpty })));
    } else {
        drawnEmpty = null;
        for (const m of c.messages) box.append(messageNode(m));
    }
    box.scrollTop = box.scrollHeight;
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
    state.chatId = state.chats.length ? state.chats[0].id : null;
    // Drawn before the host answers, while the closing sheet still chooses where the focus goes.
    renderChat();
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

// Writing a reply: sending the message, streaming the reply into the chat, stopping and
// retrying it.
import { $ } from './dom.js';
import { api, session, readEvents } from './api.js';
import { mark } from './native.js';
import { state, currentChat, lastReply } from './state.js';
import { toast } from './toast.js';
import { announce } from './announce.js';
import { refreshEngine } from './engine.js';
import { newChat, persist, renderChat, syncComposer, autosize } from './chat.js';
import { renderInside } from './inside.js';
import { renderTokensOut } from './inspector.js';
import { streamInto, endStream } from './transcript.js';

export async function send(text) {
    if (state.streaming) return;
    const docs = state.pending.filter((d) => !d.error);
    if (!text.trim() && docs.length === 0) return;
    if (state.engine.status !== 'ready') {
        state.noticeWanted = true;
        syncComposer();
        return;
    }
    let chat = currentChat();
    if (!chat) {
        newChat();
        chat = currentChat();
    }
    const message = { role: 'user', content: text };
    if (docs.length) message.documents = docs.map(({ name, path, text: body }) => ({ name, path, text: body }));
    chat.messages.push(message);
    if (chat.title === 'New chat') {
        const first = (text.trim() || docs[0].name).replace(/\s+/g, ' ');
        chat.title = first.length > 48 ? first.slice(0, 47) + '…' : first;
    }
    state.pending = [];
    $('input').value = '';
    autosize();
    await stream(chat);
}

async function stream(chat) {
    const model = state.engine.model;
    const reply = { role: 'assistant', content: '', model: model.id, modelName: model.name };
    const history = chat.messages.map(({ role, content, documents }) => ({ role, content, documents }));
    chat.messages.push(reply);
    chat.updated = Date.now();
    const ctl = new AbortController();
    const run = { chatId: chat.id, model: model.name || model.id, started: performance.now(), tokens: [], stopped: false };
    state.streaming = { ctl, chatId: chat.id, reply, run };
    renderChat();
    const text = streamInto(reply);
    // Tokens reach the screen once per frame however fast they come: the text that came since
    // the frame before, added to the reply's last block, and nothing read back meanwhile, so the
    // frame's own style and layout are its only ones.
    let frame = 0;
    let shown = 0;
    const paint = () => {
        frame = 0;
        text.append(reply.content.slice(shown));
        shown = reply.content.length;
        renderTokensOut();
    };
    // The reply follows the bottom only when the reader was there before it grew: told after
    // the frame's layout, when the figures cost nothing to read.
    let height = 0;
    const follow = new ResizeObserver(([entry]) => {
        const box = $('messages');
        const grown = entry.contentRect.height - height;
        height = entry.contentRect.height;
        if (box.scrollHeight - box.scrollTop - box.clientHeight - grown < 120) box.scrollTop = box.scrollHeight;
    });
    follow.observe(text.parent);
    state.lastRun = run;
    try {
        const res = await fetch('/api/chat', {
            method: 'POST',
            headers: { 'x-session-token': session, 'content-type': 'application/json' },
            body: JSON.stringify({ messages: history }),
            signal: ctl.signal,
        });
        if (!res.ok) {
            const j = await res.json().catch(() => ({}));
            throw new Error(j.error || 'The reply failed.');
        }
        await readEvents(res, (ev) => {
            if (typeof ev.token === 'string') {
                const at = performance.now();
                if (!run.tokens.length) mark('first-token');
                run.tokens.push({ text: ev.token, at });
                reply.content += ev.token;
                if (!frame) frame = requestAnimationFrame(paint);
            } else if (ev.done) {
                reply.stats = { tokens: ev.tokens, ms: ev.ms, stopped: !!ev.stopped };
                run.stopped = !!ev.stopped;
            } else if (ev.error) {
                reply.error = ev.error;
            }
        });
    } catch (err) {
        if (err.name === 'AbortError') {
            run.stopped = true;
            reply.stats = { tokens: run.tokens.length, ms: performance.now() - run.started, stopped: true };
        } else {
            reply.error = err.message;
        }
    } finally {
        cancelAnimationFrame(frame);
        follow.disconnect();
        // The text of the last frame's wait, as much as a whole slow frame's, comes with the end:
        // a reader at the bottom before it stays there after.
        const box = $('messages');
        const pinned = box.scrollHeight - box.scrollTop - box.clientHeight < 120;
        text.append(reply.content.slice(shown));
        run.ended = performance.now();
        reply.content = reply.content.trimStart();
        endStream(reply, text);
        state.streaming = null;
        renderChat();
        if (pinned && state.chatId === chat.id) box.scrollTop = box.scrollHeight;
        if (reply.error) announce(`The reply failed: ${reply.error}`);
        else if (run.stopped) announce('Reply stopped');
        else announce(`Reply finished${reply.stats ? `, ${reply.stats.tokens} tokens` : ''}`);
        persist(chat);
        refreshEngine().catch(() => {});
        if (state.tab === 'inside') renderInside();
    }
}

export function stopGenerating() {
    if (state.streaming) state.streaming.ctl.abort();
    else if (state.engine.generating) api('POST', '/api/stop', {}).catch((e) => toast(e.message));
}

export function retry() {
    const chat = currentChat();
    if (!chat || !lastReply() || state.streaming) return;
    chat.messages.pop();
    stream(chat).catch((e) => toast(e.message));
}

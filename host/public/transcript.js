// The messages of the chat shown. A long chat is drawn from its end, a page of messages at a
// time, and earlier pages as the reader scrolls up; each message's nodes are built once and
// kept while it does not change, so a redraw moves no message that stayed and rebuilds none.
// A message's text is a column of blocks, each a run of whole lines: a streamed reply grows only
// its last block, so a frame lays out the few lines that changed rather than the whole reply.
import { $, el } from './dom.js';
import { shortName } from './format.js';

// Messages drawn at a time, more than a window holds.
const PAGE = 40;
// A block takes lines until it holds this many characters, then starts the next at a line's end.
const BLOCK = 1024;
// How near the top the reader comes before the page above is drawn.
const AHEAD = '1200px';

// The text of one message as blocks. A block's end stands for one line feed, so the blocks
// read, and copy, as the text they hold.
export class TextBlocks {
    constructor(parent) {
        this.parent = parent;
        // Characters appended in all.
        this.total = 0;
        this.next();
    }

    next() {
        this.text = document.createTextNode('');
        this.length = 0;
        this.parent.append(el('div', {}, this.text));
    }

    append(text) {
        this.total += text.length;
        let rest = text;
        for (;;) {
            const cut = rest.indexOf('\n', Math.max(0, BLOCK - this.length));
            // A line feed that ends the text stays in its block, where it reads as itself.
            if (cut < 0 || cut === rest.length - 1) break;
            if (cut > 0) this.text.appendData(rest.slice(0, cut));
            rest = rest.slice(cut + 1);
            this.next();
        }
        if (rest) {
            this.text.appendData(rest);
            this.length += rest.length;
        }
    }
}

function metaText(m) {
    const bits = [];
    if (m.error) bits.push(m.error);
    if (m.stats) {
        if (m.stats.stopped) bits.push('Stopped');
        if (m.stats.tokens) bits.push(`${m.stats.tokens} tokens`);
        if (m.stats.tokens && m.stats.ms) bits.push(`${(m.stats.tokens / (m.stats.ms / 1000)).toFixed(1)} tok/s`);
    }
    if (m.model) bits.push(shortName(m.modelName || m.model));
    return bits.join(' · ');
}

function buildNode(m) {
    const node = el('div', { class: `msg ${m.role}${m.error ? ' error' : ''}` });
    if (m.documents && m.documents.length) {
        node.append(el('div', { class: 'docs' }, ...m.documents.map((d) => el('span', { class: 'chip', title: d.path || d.name }, el('span', { text: d.name })))));
    }
    const body = el('div', { class: 'text' });
    new TextBlocks(body).append(m.content || '');
    node.append(body);
    const meta = m.role === 'assistant' ? metaText(m) : '';
    if (meta) node.append(el('span', { class: 'meta', text: meta }));
    return node;
}

// Each message's node, with what it was drawn from: only the chat shown's, and the reply being
// streamed. A chat left behind keeps its messages but not their nodes, which are built again if
// it is opened, so a page that opens chat after chat holds the nodes of one.
let built = new WeakMap();

const keyOf = (m) => [m.role, m.content, m.error, m.stats && m.stats.tokens, m.stats && m.stats.ms, m.stats && m.stats.stopped,
    m.model, m.modelName, m.documents ? m.documents.map((d) => `${d.name}\u0000${d.path}`).join('\u0001') : ''];

function nodeFor(m) {
    const key = keyOf(m);
    const was = built.get(m);
    if (was && m === live) return was.node;
    if (was && was.key.every((v, i) => v === key[i])) return was.node;
    const node = buildNode(m);
    built.set(m, { key, node });
    return node;
}

let shown = null;
let first = 0;
let drawnCount = 0;
let earlier = null;
let watcher = null;
// The reply being streamed: its node stays while its text grows.
let live = null;

// Draws the page above the first message drawn, keeping what the reader sees where it was.
function drawEarlier() {
    if (!shown || first === 0) return;
    const box = $('messages');
    const from = Math.max(0, first - PAGE);
    const nodes = shown.messages.slice(from, first).map(nodeFor);
    const height = box.scrollHeight;
    earlier.after(...nodes);
    first = from;
    earlier.hidden = first === 0;
    box.scrollTop += box.scrollHeight - height;
    // Still in reach after a short page: a fresh look says so.
    watcher.unobserve(earlier);
    if (first > 0) watcher.observe(earlier);
}

function watch(box) {
    earlier = el('div', { class: 'earlier', 'aria-hidden': 'true' });
    watcher = new IntersectionObserver((entries) => {
        if (entries.some((e) => e.isIntersecting)) drawEarlier();
    }, { root: box, rootMargin: `${AHEAD} 0px 0px 0px` });
}

// Draws `chat` (null or no messages: `empty`). Another chat than the one shown opens at its
// end; the same chat keeps the messages drawn and where the reader is, and follows the end
// when messages were added or the reader was there.
export function drawTranscript(chat, empty) {
    const box = $('messages');
    if (!watcher) watch(box);
    if (shown !== chat) {
        const streaming = live && built.get(live);
        built = new WeakMap();
        if (streaming) built.set(live, streaming);
    }
    if (!chat || chat.messages.length === 0) {
        watcher.unobserve(earlier);
        shown = null;
        box.replaceChildren(empty);
        return;
    }
    const all = chat.messages;
    const same = shown === chat;
    const grew = same && all.length > drawnCount;
    const atEnd = same && box.scrollHeight - box.scrollTop - box.clientHeight < 120;
    first = same ? Math.min(first, Math.max(0, all.length - PAGE)) : Math.max(0, all.length - PAGE);
    shown = chat;
    drawnCount = all.length;
    const wanted = [earlier, ...all.slice(first).map(nodeFor)];
    let at = box.firstChild;
    for (const node of wanted) {
        if (at === node) at = at.nextSibling;
        else box.insertBefore(node, at);
    }
    while (at) {
        const next = at.nextSibling;
        at.remove();
        at = next;
    }
    earlier.hidden = first === 0;
    watcher.unobserve(earlier);
    if (first > 0) watcher.observe(earlier);
    if (!same || grew || atEnd) box.scrollTop = box.scrollHeight;
}

// Hands the text of reply `m`, drawn already, to the stream: it grows from empty in blocks.
export function streamInto(m) {
    const node = nodeFor(m);
    live = m;
    node.classList.add('streaming');
    // Its line of figures comes with the end.
    const body = el('div', { class: 'text' });
    node.replaceChildren(body);
    return new TextBlocks(body);
}

// The stream of `m` has ended, its text handed over whole (`text`): the node it grew in is
// finished where it stands, unless the stored text is not what was drawn.
export function endStream(m, text) {
    live = null;
    const was = built.get(m);
    if (!was || (m.content || '').length !== text.total) return;
    const node = was.node;
    node.className = `msg ${m.role}${m.error ? ' error' : ''}`;
    const meta = metaText(m);
    if (meta) node.append(el('span', { class: 'meta', text: meta }));
    built.set(m, { key: keyOf(m), node });
}

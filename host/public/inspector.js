// The details panel: the loaded model, its drafters and the chat shown.
import { $, el, fresh, setText } from './dom.js';
import { shortName, hasLabel, modelWhere } from './format.js';
import { state, currentChat } from './state.js';
import { draftersText } from './drafters.js';

export function renderInspector() {
    const s = state.engine;
    const m = s.model;
    const facts = (target, pairs) => {
        if (!fresh(target, pairs)) return;
        const dl = $(target);
        dl.replaceChildren();
        for (const [k, v] of pairs) if (v !== undefined && v !== '') dl.append(el('dt', { text: k }), el('dd', { text: String(v) }));
    };
    facts('inspector-model', m ? [
        ['Name', shortName(m.name || m.id)],
        ['Id', m.id],
        ['Quant', hasLabel(m.quant) ? m.quant : undefined],
        ['Runs on', modelWhere(m)],
        ['State', s.status + (s.generating ? ', writing' : '')],
        ['GPU', s.gpuMode],
    ] : [['State', 'No model loaded']]);
    setText($('inspector-drafters'), m && s.status === 'ready' ? draftersText(s.drafters, m) : '—');
    const c = currentChat();
    const dl = $('inspector-chat');
    const messages = c ? c.messages.length : 0;
    const documents = c ? c.messages.reduce((n, x) => n + ((x.documents && x.documents.length) || 0), 0) : 0;
    if (fresh('inspector-chat', messages, documents)) {
        dl.replaceChildren(el('dt', { text: 'Messages' }), el('dd', { text: String(messages) }),
            el('dt', { text: 'Tokens out' }), el('dd', { id: 'tokens-out', text: '0' }),
            el('dt', { text: 'Documents' }), el('dd', { text: String(documents) }));
    }
    renderTokensOut();
}

// The chat's tokens out, counting the reply being written: called once per frame while it
// streams, it changes only the number's own text.
export function renderTokensOut() {
    const node = $('tokens-out');
    if (!node) return;
    const c = currentChat();
    const live = state.streaming && state.streaming.chatId === (c && c.id) ? state.streaming : null;
    const count = c ? c.messages.filter((x) => x.role === 'assistant').reduce((n, r) =>
        n + (r.stats ? r.stats.tokens || 0 : live && live.reply === r ? live.run.tokens.length : 0), 0) : 0;
    const text = String(count);
    if (!node.firstChild) node.append(document.createTextNode(text));
    else if (node.firstChild.data !== text) node.firstChild.data = text;
}

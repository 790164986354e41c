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
    const replies = c ? c.messages.filter((x) => x.role === 'assistant') : [];
    facts('inspector-chat', [
        ['Messages', c ? c.messages.length : 0],
        ['Tokens out', replies.reduce((n, r) => n + ((r.stats && r.stats.tokens) || 0), 0)],
        ['Documents', c ? c.messages.reduce((n, x) => n + ((x.documents && x.documents.length) || 0), 0) : 0],
    ]);
}

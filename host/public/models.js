// The Models tab's grid of every model the host lists.
import { $, el, fresh } from './dom.js';
import { shortName, hasLabel, bytes, modelWhere } from './format.js';
import { state } from './state.js';
import { toast } from './toast.js';
import { eject, loadModel } from './engine.js';

export function renderModelGrid() {
    const filter = $('model-filter').value.trim().toLowerCase();
    const grid = $('model-grid');
    const current = state.engine.model && state.engine.model.id;
    if (!fresh('model-grid', state.models, filter, current, state.engine.status)) return;
    grid.replaceChildren();
    for (const m of state.models) {
        const hay = `${m.name || ''} ${m.id} ${m.quant || ''} ${modelWhere(m)}`.toLowerCase();
        if (filter && !hay.includes(filter)) continue;
        const isCurrent = m.id === current && state.engine.status !== 'idle';
        const tags = el('div', { class: 'model-sub' },
            hasLabel(m.quant) ? el('span', { class: 'tag', text: m.quant }) : null,
            el('span', { class: 'tag', text: modelWhere(m) }),
            m.size ? el('span', { text: bytes(m.size) }) : null,
            m.needsKey ? el('span', { class: 'tag', text: 'Needs key' }) : null);
        const button = isCurrent && state.engine.status !== 'error'
            ? el('button', { class: 'ghost', text: 'Eject', onclick: () => eject().catch((e) => toast(e.message)) })
            : el('button', { class: 'primary', text: 'Load', onclick: () => loadModel(m.id).catch((e) => toast(e.message)) });
        grid.append(el('article', { class: 'model' + (isCurrent ? ' current' : '') },
            el('div', { class: 'model-name', text: shortName(m.name || m.id) }),
            el('div', { class: 'row-sub', text: m.name && m.name !== m.id ? m.id : '' }),
            tags,
            el('div', { class: 'button-row' }, button)));
    }
    if (!grid.children.length) grid.append(el('p', { class: 'row-sub', text: 'No model matches.' }));
}

// The Models tab's grid: this computer's model files, each other machine's models in a section
// of its own, and, only where the demo engine stands in for llama.cpp, the demo models.
import { $, el, fresh } from './dom.js';
import { shortName, hasLabel, bytes, modelWhere } from './format.js';
import { state } from './state.js';
import { toast } from './toast.js';
import { eject, loadModel } from './engine.js';
import { isMachineModel, machineGroups } from './machines.js';

function card(m, current) {
    const isCurrent = m.id === current && state.engine.status !== 'idle';
    const tags = el('div', { class: 'model-sub' },
        hasLabel(m.quant) ? el('span', { class: 'tag', text: m.quant }) : null,
        el('span', { class: 'tag', text: m.demo ? 'Demo' : modelWhere(m) }),
        !m.demo && m.size ? el('span', { text: bytes(m.size) }) : null,
        m.needsKey ? el('span', { class: 'tag', text: 'Needs key' }) : null,
        m.unreachable ? el('span', { class: 'tag warn', text: 'Unreachable' }) : null);
    const button = isCurrent && state.engine.status !== 'error'
        ? el('button', { class: 'ghost', text: 'Eject', onclick: () => eject().catch((e) => toast(e.message)) })
        : el('button', { class: 'primary', text: 'Load', onclick: () => loadModel(m.id).catch((e) => toast(e.message)) });
    // A file's place is its path; long ones wrap inside the card. Another machine's model is
    // named by its own id there, shown whole when the card's title shortens it.
    const where = isMachineModel(m) ? (shortName(m.name || m.id) !== m.name ? m.name || '' : '')
        : m.file || (m.name && m.name !== m.id ? m.id : '');
    return el('article', { class: 'model' + (isCurrent ? ' current' : '') + (m.demo ? ' demo' : '') },
        el('div', { class: 'model-name', text: shortName(m.name || m.id) }),
        el('div', { class: 'row-sub model-path', text: where, title: where }),
        tags,
        m.error ? el('div', { class: 'error-text', text: isMachineModel(m) ? m.error : `This file cannot run: ${m.error}.` }) : null,
        el('div', { class: 'button-row' }, button));
}

export function renderModelGrid() {
    const filter = $('model-filter').value.trim().toLowerCase();
    const grid = $('model-grid');
    const current = state.engine.model && state.engine.model.id;
    if (!fresh('model-grid', state.models, state.machines, filter, current, state.engine.status)) return;
    grid.replaceChildren();
    const matches = (m) => !filter || `${m.name || ''} ${m.id} ${m.quant || ''} ${m.demo ? 'demo' : modelWhere(m)}`.toLowerCase().includes(filter);
    const real = state.models.filter((m) => !m.demo && !isMachineModel(m));
    const demo = state.models.filter((m) => m.demo);
    const section = (kind, title, sub, models, empty, extra = {}) => {
        const cards = el('div', { class: 'model-cards' }, ...models.filter(matches).map((m) => card(m, current)));
        if (!cards.children.length) cards.append(el('p', { class: 'row-sub', text: filter && models.length ? 'No model matches.' : empty }));
        grid.append(el('section', { class: 'model-section', 'data-section': kind, ...extra },
            el('h2', { text: title }), sub, cards));
    };
    const note = (text) => (text ? el('p', { class: 'row-sub', text }) : null);
    section('local', 'This computer', null, real,
        'No model files yet. Add a GGUF file you have, or download one from its address.');
    for (const g of machineGroups(state.models)) {
        section('machine', `On ${g.name}`, g.problem ? el('p', { class: 'error-text', text: g.problem }) : null, g.models,
            g.problem ? 'Its models show once it can be reached.' : 'It lists no models.', { 'data-machine': g.id });
    }
    if (demo.length) {
        section('demo', 'Demo models', note('Real models cannot run here, so these stand in: the demo engine answers for them. They are not on this computer.'),
            demo, 'No model matches.');
    }
}

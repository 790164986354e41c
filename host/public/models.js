// The Models tab's grid: this computer's model files, each other machine's models in a section
// of its own, and, only where the demo engine stands in for llama.cpp, the demo models. Each section is a virtual list: a
// folder of ten thousand files draws the cards in view, and the filter narrows the list of
// models, not the document, before the window is drawn again.
import { $, el, setHidden, setText } from './dom.js';
import { shortName, hasLabel, bytes, modelWhere } from './format.js';
import { state } from './state.js';
import { toast } from './toast.js';
import { eject, loadModel } from './engine.js';
import { VirtualList } from './virtual-list.js';
import { isMachineModel, machineGroups } from './machines.js';

const DEMO_SUB = 'Real models cannot run here, so these stand in: the demo engine answers for them. They are not on this computer.';
const NO_FILES = 'No model files yet. Add a GGUF file you have, or download one from its address.';

// What the filter looks through, made once per record.
const searched = new WeakMap();
function searchText(m) {
    let text = searched.get(m);
    if (text === undefined) {
        text = `${m.name || ''} ${m.id} ${m.quant || ''} ${m.demo ? 'demo' : modelWhere(m)}`.toLowerCase();
        searched.set(m, text);
    }
    return text;
}

function fillCard(node, m) {
    const current = state.engine.model && state.engine.model.id;
    const isCurrent = m.id === current && state.engine.status !== 'idle';
    node.className = 'model' + (isCurrent ? ' current' : '') + (m.demo ? ' demo' : '');
    const tags = el('div', { class: 'model-sub' },
        hasLabel(m.quant) ? el('span', { class: 'tag', text: m.quant }) : null,
        el('span', { class: 'tag', text: m.demo ? 'Demo' : modelWhere(m) }),
        !m.demo && m.size ? el('span', { text: bytes(m.size) }) : null,
        m.needsKey ? el('span', { class: 'tag', text: 'Needs key' }) : null,
        m.unreachable ? el('span', { class: 'tag warn', text: 'Unreachable' }) : null);
    const button = isCurrent && state.engine.status !== 'error'
        ? el('button', { class: 'ghost', text: 'Eject', onclick: () => eject().catch((e) => toast(e.message)) })
        : el('button', { class: 'primary', text: 'Load', onclick: () => loadModel(m.id).catch((e) => toast(e.message)) });
    // A file's place is its path; a long one wraps inside the card, and the whole is its tip.
    // Another machine's model is named by its own id there, shown whole when the card's title
    // shortens it.
    const name = shortName(m.name || m.id);
    const machine = isMachineModel(m);
    const where = machine ? (name !== m.name ? m.name || '' : '') : m.file || (m.name && m.name !== m.id ? m.id : '');
    const problem = !m.error ? '' : machine ? m.error : `This file cannot run: ${m.error}.`;
    const parts = [
        el('div', { class: 'model-name', text: name, title: name }),
        el('div', { class: 'row-sub model-path', text: where, title: where }),
        tags,
        problem ? el('div', { class: 'error-text', text: problem, title: problem }) : null,
        el('div', { class: 'button-row' }, button),
    ];
    node.replaceChildren(...parts.filter(Boolean));
}

// One section: its heading, the list, and the line shown when the list is empty.
let sectionCount = 0;
function makeSection(kind, title, sub) {
    const heading = el('h2', { id: `models-section-${++sectionCount}`, text: title });
    const cards = el('div', { class: 'model-cards', 'aria-labelledby': heading.id });
    const empty = el('p', { class: 'row-sub', hidden: true });
    const note = typeof sub === 'string' ? (sub ? el('p', { class: 'row-sub', text: sub }) : null) : sub;
    const node = el('section', { class: 'model-section', 'data-section': kind }, heading, note, cards, empty);
    const list = new VirtualList({
        list: cards,
        scroller: $('pane-models'),
        make: () => el('article'),
        draw: fillCard,
        key: (m) => m.id,
    });
    // Enter on a card is its button.
    node.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || e.target.getAttribute('role') !== 'listitem') return;
        const button = e.target.querySelector('button');
        if (button) {
            e.preventDefault();
            button.click();
        }
    });
    return { node, heading, note, list, empty, all: [], shown: [], filter: '' };
}

// Another machine's section: named after it, with its problem under the heading while it
// cannot be reached.
function machineSection(id) {
    const problem = el('p', { class: 'error-text', hidden: true });
    const s = makeSection('machine', '', problem);
    s.node.dataset.machine = id;
    return s;
}

let grid;
function sections() {
    if (grid) return grid;
    grid = {
        local: makeSection('local', 'This computer', ''),
        machines: new Map(),
        demo: makeSection('demo', 'Demo models', DEMO_SUB),
        version: -1,
        machinesOf: undefined,
        order: [],
    };
    $('model-grid').replaceChildren(grid.local.node);
    return grid;
}

// The sections in the order they stand in the grid; nodes are moved only when that order
// changes, so a focused card keeps the focus.
function arrange(g) {
    const order = [g.local, ...g.machines.values(), ...(g.demo.all.length ? [g.demo] : [])];
    const same = order.length === g.order.length && order.every((s, i) => s === g.order[i]);
    if (same) return;
    for (const s of g.order) if (!order.includes(s)) s.node.remove();
    const box = $('model-grid');
    let before = null;
    for (let i = order.length - 1; i >= 0; i--) {
        const node = order[i].node;
        if (node.parentNode !== box || node.nextSibling !== before) box.insertBefore(node, before);
        before = node;
    }
    g.order = order;
}

// The models of a section that match the filter. A filter that adds to the last one can only
// narrow it, so it looks through the last matches alone.
function narrow(section, filter) {
    const from = section.filterOf === filter ? null
        : filter.includes(section.filterOf ?? '\u0000') ? section.shown : section.all;
    if (from === null) return section.shown;
    section.filterOf = filter;
    section.shown = filter ? from.filter((m) => searchText(m).includes(filter)) : section.all;
    return section.shown;
}

export function renderModelGrid() {
    const g = sections();
    const filter = $('model-filter').value.trim().toLowerCase();
    if (g.version !== state.modelsVersion || g.machinesOf !== state.machines) {
        g.version = state.modelsVersion;
        g.machinesOf = state.machines;
        g.local.all = state.models.filter((m) => !m.demo && !isMachineModel(m));
        g.demo.all = state.models.filter((m) => m.demo);
        const seen = new Map();
        for (const group of machineGroups(state.models)) {
            const s = g.machines.get(group.id) || machineSection(group.id);
            setText(s.heading, `On ${group.name}`);
            setText(s.note, group.problem);
            setHidden(s.note, !group.problem);
            s.all = group.models;
            s.emptyText = group.problem ? 'Its models show once it can be reached.' : 'It lists no models.';
            seen.set(group.id, s);
        }
        g.machines = seen;
        for (const s of [g.local, g.demo, ...g.machines.values()]) s.filterOf = undefined;
    }
    arrange(g);
    const current = state.engine.model && state.engine.model.id;
    // What else a card shows: which model is loaded, and how it stands.
    const stamp = `${current}\u0001${state.engine.status}`;
    const shownSections = [[g.local, NO_FILES], ...[...g.machines.values()].map((s) => [s, s.emptyText]), [g.demo, 'No model matches.']];
    for (const [s, empty] of shownSections) {
        const shown = narrow(s, filter);
        if (s.list.items !== shown || s.list.stamp !== stamp) s.list.set(shown, stamp);
        else s.list.update();
        setHidden(s.empty, shown.length > 0);
        setText(s.empty, filter && s.all.length ? 'No model matches.' : empty);
    }
}

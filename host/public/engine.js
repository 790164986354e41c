// The engine's state as the page knows it, the actions on it, and the parts that show it:
// the model pill in the title bar and the Models tab's engine card.
import { $, el, drawn, fresh, setText, setHidden } from './dom.js';
import { shortName, hasLabel, modelWhere } from './format.js';
import { api } from './api.js';
import { mark } from './native.js';
import { state, currentChat, savePage } from './state.js';
import { showTab } from './layout.js';
import { toast } from './toast.js';
import { announce } from './announce.js';
import { live } from './events.js';
import { syncCommandButtons } from './commands.js';
import { draftersControls } from './drafters.js';
import { renderModelGrid } from './models.js';
import { renderInspector } from './inspector.js';
import { renderChat, syncComposer, emptyChatIsStale } from './chat.js';
import { renderInside } from './inside.js';
import { openSwitcher } from './sheets.js';

// Why nothing real answers (no model file, or llama.cpp cannot run here): a notice above the
// messages, in the page's flow so it never covers the message box, until the user dismisses it;
// a dismissed notice stays dismissed across launches.
function renderNote() {
    const note = state.engine.note;
    const dismissed = Array.isArray(state.page.dismissedNotes) ? state.page.dismissedNotes : [];
    const shown = typeof note === 'string' && note !== '' && !dismissed.includes(note) ? note : '';
    const box = $('engine-note');
    setHidden(box, !shown);
    if (!fresh('engine-note', shown) || !shown) return;
    box.replaceChildren(el('span', { text: shown }),
        el('button', { class: 'ghost', text: 'Open Models', onclick: () => showTab('models') }),
        el('button', { class: 'ghost', text: 'Dismiss', onclick: () => {
            // Only the latest few are kept: the notes name folders, which may change.
            savePage({ dismissedNotes: [...dismissed.filter((n) => n !== shown), shown].slice(-8) });
            renderNote();
        } }));
}

// While the event stream is open it alone brings engine news; a reply to an older request
// could otherwise overwrite a newer event.
export async function refreshEngine() {
    if (live.open) return state.engine;
    const s = await api('GET', '/api/state');
    const snapshot = s && typeof s === 'object' ? s : { status: 'idle' };
    const { drafters, ...rest } = snapshot;
    setEngine(rest, drafters || null);
    return state.engine;
}

// What went wrong, in the engine's words: a load's failure, or another machine's fault.
const problemOf = (s) => s.message || s.error || '';

export function setEngine(core, drafters) {
    state.core = core;
    state.drafters = drafters;
    state.engine = drafters ? { ...core, drafters } : core;
    renderEngine();
}

export function setModels(list) {
    state.models = list && Array.isArray(list.models) ? list.models : [];
    modelsChanged();
}

// A change of a few models, as the event stream sends it: the changed and new records, the ids
// that went, and where each new record stands in the list.
export function changeModels(delta) {
    if (!delta || typeof delta !== 'object') return;
    const changed = Array.isArray(delta.changed) ? delta.changed.filter((m) => m && typeof m.id === 'string') : [];
    const gone = new Set(Array.isArray(delta.removed) ? delta.removed : []);
    const byId = new Map(changed.map((m) => [m.id, m]));
    const list = state.models.filter((m) => !gone.has(m.id)).map((m) => byId.get(m.id) || m);
    const at = delta.at && typeof delta.at === 'object' ? Object.entries(delta.at) : [];
    for (const [id, i] of at.filter(([id, i]) => byId.has(id) && Number.isInteger(i)).sort((a, b) => a[1] - b[1])) {
        list.splice(Math.min(i, list.length), 0, byId.get(id));
    }
    state.models = list;
    modelsChanged();
}

function modelsChanged() {
    state.modelsVersion++;
    mark('models-listed');
    renderEngine();
    renderModelGrid();
}

export async function loadModel(id) {
    await api('POST', '/api/load', { id, gpuMode: state.page.gpuMode || 'auto' });
    savePage({ lastModel: id });
    await refreshEngine();
}

export async function eject() {
    await api('POST', '/api/unload', {});
    await refreshEngine();
}

export function loadCommand() {
    const last = state.page.lastModel;
    if (last && state.models.some((m) => m.id === last)) return loadModel(last);
    return openSwitcher();
}

export async function getDrafters(id) {
    await api('POST', '/api/drafters', { id });
    await refreshEngine();
}

// A load is told as it starts, at each quarter and when it ends: often enough to follow, not
// so often that it drowns everything else out.
let announced = null;
function announceEngine(s, m) {
    const name = m ? shortName(m.name || m.id) : '';
    let key = null;
    let words = '';
    if (m && s.status === 'loading') {
        const quarter = Math.floor((s.percent || 0) / 25) * 25;
        key = `loading ${m.id} ${quarter}`;
        words = quarter ? `Loading ${name}: ${quarter}%` : `Loading ${name}`;
    } else if (m && s.status === 'ready') {
        key = `ready ${m.id}`;
        words = `${name} is ready`;
    } else if (s.status === 'error') {
        key = `error ${problemOf(s)}`;
        words = m ? `${name} could not load. ${problemOf(s)}` : `The engine stopped. ${problemOf(s)}`;
    } else {
        key = s.status;
    }
    // What the page finds at its start is not news.
    if (announced !== null && key !== announced && words) announce(words.trim());
    announced = key;
}

export function renderEngine() {
    renderNote();
    const s = state.engine;
    // The badge tells the truth: it shows only while the demo engine answers.
    for (const badge of document.querySelectorAll('.demo-badge')) setHidden(badge, s.demo !== true);
    const m = s.model;
    const dot = $('pill-dot');
    const dotClass = 'dot ' + (s.generating ? 'generating' : s.status);
    if (dot.className !== dotClass) dot.className = dotClass;
    // The progress has its own node, so a name cut for room never takes the figure with it.
    setText($('pill-model'), !m ? 'No model' : shortName(m.name || m.id));
    setText($('pill-progress'), m && s.status === 'loading' ? ` · ${Math.round(s.percent || 0)}%` : '');
    setText($('pill-quant'), m && hasLabel(m.quant) ? m.quant : '');
    const tip = s.status === 'error' ? problemOf(s) || 'The model failed to load' : 'Switch model';
    if ($('model-pill').title !== tip) $('model-pill').title = tip;

    announceEngine(s, m);
    renderEngineCard();
    renderInspector();
    syncComposer();
    syncCommandButtons();
    const chat = currentChat();
    if (!state.streaming && (!chat || chat.messages.length === 0) && emptyChatIsStale()) renderChat();
    if (state.tab === 'models') renderModelGrid();
    if (state.tab === 'inside') renderInside();
}

// The card is rebuilt when the model or its state changes; loading progress moves its bar
// and drafter progress redraws only the drafters' own block.
function renderEngineCard() {
    const s = state.engine;
    const m = s.model;
    const card = $('engine-card');
    if (fresh('engine-card', s.status, s.generating, m, problemOf(s), s.gpuMode)) {
        drawn.delete('engine-drafters');
        card.replaceChildren();
        const box = el('div', { class: 'card' });
        const name = m ? shortName(m.name || m.id) : '';
        let title;
        if (s.status === 'loading') title = `Loading ${name}…`;
        else if (s.status === 'ready') title = s.generating ? `${name} is writing` : `${name} is ready`;
        else if (s.status === 'error') title = m ? `${name} could not load` : 'The engine stopped';
        else title = 'No model loaded';
        const row = el('div', { class: 'row' }, el('div', {},
            el('div', { class: 'row-title', text: title }),
            el('div', { class: 'row-sub', text: s.status === 'error' ? problemOf(s) :
                m ? `${modelWhere(m)}${hasLabel(m.quant) ? ' · ' + m.quant : ''}${s.gpuMode ? ' · GPU ' + s.gpuMode : ''}` :
                'Pick a model below, or press Load on one you used before.' })));
        const actions = el('div', { class: 'button-row' });
        if (m && (s.status === 'ready' || s.status === 'loading')) actions.append(el('button', { class: 'ghost', text: 'Eject', onclick: () => eject().catch((e) => toast(e.message)) }));
        if (m && s.status === 'error') actions.append(el('button', { class: 'ghost', text: 'Try again', onclick: () => loadModel(m.id).catch((e) => toast(e.message)) }));
        row.append(actions);
        box.append(row);
        if (s.status === 'loading') box.append(el('div', { class: 'progress', id: 'load-progress' }, el('div')));
        box.append(el('div', { id: 'engine-drafters' }));
        card.append(box);
    }
    const bar = $('load-progress');
    if (bar) {
        const width = `${Math.max(0, Math.min(100, s.percent || 0))}%`;
        if (bar.firstChild.style.width !== width) bar.firstChild.style.width = width;
    }
    const slot = $('engine-drafters');
    const shown = m && s.status === 'ready' ? s.drafters || null : undefined;
    if (slot && fresh('engine-drafters', shown, m && m.id)) {
        slot.replaceChildren();
        if (shown !== undefined) slot.append(draftersControls(s.drafters, m));
    }
}

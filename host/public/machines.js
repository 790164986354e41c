// Other machines: OpenAI-style servers elsewhere (another computer's studio, a hosted router)
// whose models the studio lists beside this computer's. The host keeps them and their keys;
// the page only ever hears whether a key is set. While the window can be seen the page asks
// the host to look at every machine again now and then, so a machine that went away (or came
// back) shows as such.
import { $, el, setText, setHidden } from './dom.js';
import { api } from './api.js';
import { state } from './state.js';
import { toast } from './toast.js';
import { announce } from './announce.js';
import { renderModelGrid } from './models.js';

const CHECK_MS = 30000;

export function setMachines(value) {
    const list = Array.isArray(value) ? value : value && Array.isArray(value.machines) ? value.machines : [];
    const none = !state.machines || state.machines.length === 0;
    state.machines = list.filter((m) => m && typeof m.id === 'string');
    // The first list the host hands over (at launch, or once a machine is added) is as fresh
    // as a look: the next one is due a period later.
    if (none) checks.last = Date.now();
    renderMachines();
    renderModelGrid();
    scheduleCheck();
}

// The machine a listed model runs on, from its id ("machine:<id>/<model id>").
export const machineIdOf = (m) => {
    const match = /^machine:([^/]+)\//.exec(String(m.id));
    return match ? match[1] : null;
};
export const isMachineModel = (m) => !m.demo && (machineIdOf(m) !== null || m.backend === 'host' || m.backend === 'remote');

// The Models tab's sections for other machines: one per machine, in the order they were added,
// with its models; a machine with none listed still shows, with its problem if it has one.
export function machineGroups(models) {
    const groups = new Map();
    for (const mc of state.machines || []) {
        groups.set(mc.id, { id: mc.id, name: mc.name, problem: mc.reachable ? '' : mc.problem || '', models: [] });
    }
    for (const m of models) {
        if (!isMachineModel(m)) continue;
        const id = machineIdOf(m) || `named:${m.hostName || ''}`;
        if (!groups.has(id)) groups.set(id, { id, name: m.hostName || 'another computer', problem: '', models: [] });
        groups.get(id).models.push(m);
    }
    return [...groups.values()];
}

export function hostOf(address) {
    try {
        return new URL(address).hostname.replace(/^\[(.*)\]$/, '$1');
    } catch {
        return '';
    }
}

function statusLine(m) {
    if (m.reachable) return `Reachable · ${m.models || 0} model${m.models === 1 ? '' : 's'}`;
    return m.problem || 'Not looked at yet.';
}

// The list in Settings. Rows are kept per machine and updated in place, so a button keeps the
// focus while its machine's line changes under it.
const rows = new Map();
function makeRow(id) {
    const name = el('div', { class: 'row-title' });
    const where = el('div', { class: 'row-sub model-path' });
    const status = el('div', { class: 'row-sub' });
    const hidden = (text) => el('span', { class: 'visually-hidden', text });
    const keyButton = el('button', { class: 'ghost', 'data-action': 'key', onclick: () => openKeySheet(id) });
    const clearButton = el('button', { class: 'ghost', 'data-action': 'clear', onclick: () => clearKey(id) });
    const removeButton = el('button', { class: 'ghost danger', 'data-action': 'remove', onclick: () => removeMachine(id) });
    const li = el('li', { class: 'row machine', 'data-machine': id },
        el('div', { class: 'machine-text' }, name, where, status),
        el('div', { class: 'button-row' }, keyButton, clearButton, removeButton));
    let labelled = '';
    const row = {
        li,
        update(m) {
            setText(name, m.name);
            setText(where, `${m.address} · ${m.hasKey ? 'Key set' : 'No key'}`);
            setText(status, statusLine(m));
            status.className = m.problem ? 'error-text' : 'row-sub';
            // Each button says which machine it acts on, after its visible words.
            if (labelled !== JSON.stringify([m.name, m.hasKey])) {
                labelled = JSON.stringify([m.name, m.hasKey]);
                keyButton.replaceChildren(m.hasKey ? 'Change key…' : 'Set key…', hidden(` for ${m.name}`));
                clearButton.replaceChildren('Clear key', hidden(` of ${m.name}`));
                removeButton.replaceChildren('Remove', hidden(` ${m.name}`));
            }
            setHidden(clearButton, !m.hasKey);
        },
    };
    return row;
}

export function renderMachines() {
    const list = $('machine-list');
    if (!list) return;
    const machines = state.machines || [];
    const ids = new Set(machines.map((m) => m.id));
    for (const [id, row] of rows) {
        if (ids.has(id)) continue;
        row.li.remove();
        rows.delete(id);
    }
    machines.forEach((m, i) => {
        let row = rows.get(m.id);
        if (!row) rows.set(m.id, (row = makeRow(m.id)));
        row.update(m);
        if (list.children[i] !== row.li) list.insertBefore(row.li, list.children[i] || null);
    });
    setHidden(list, machines.length === 0);
    setHidden($('machines-empty'), machines.length !== 0);
}

function showError(id, text) {
    const box = $(id);
    setHidden(box, !text);
    box.textContent = text || '';
}

function putMachine(machine) {
    if (!machine || typeof machine.id !== 'string') return;
    const list = [...(state.machines || [])];
    const at = list.findIndex((m) => m.id === machine.id);
    if (at >= 0) list[at] = machine;
    else list.push(machine);
    setMachines(list);
}

// The sheet that adds a machine.
export function openAddMachine() {
    for (const id of ['machine-address', 'machine-key', 'machine-name']) $(id).value = '';
    namePlaceholder();
    showError('machine-error', '');
    setBusy(false);
    $('machine-sheet').showModal();
    $('machine-address').focus();
}

function namePlaceholder() {
    $('machine-name').placeholder = hostOf($('machine-address').value.trim()) || 'The address’s host';
}

function setBusy(busy) {
    $('machine-go').disabled = busy;
    $('machine-go').textContent = busy ? 'Adding…' : 'Add';
}

// Asks the user whether traffic that anyone on the network can read is all right; resolves
// with the answer.
function confirmUnencrypted(host, withKey) {
    const sheet = $('machine-confirm');
    setText($('machine-confirm-text'), `Traffic to ${host} is not encrypted. Anyone on the network can read your chats${withKey ? ' and the key' : ''}. Add it anyway?`);
    sheet.returnValue = '';
    sheet.showModal();
    $('machine-confirm-cancel').focus();
    return new Promise((resolve) => sheet.addEventListener('close', () => resolve(sheet.returnValue === 'add'), { once: true }));
}

async function submitMachine() {
    const address = $('machine-address').value.trim();
    const key = $('machine-key').value;
    const name = $('machine-name').value.trim();
    if (!address) {
        showError('machine-error', 'Type the machine’s address, such as http://192.168.1.20:1234/v1.');
        $('machine-address').focus();
        return;
    }
    const body = { address };
    if (key) body.key = key;
    if (name) body.name = name;
    setBusy(true);
    showError('machine-error', '');
    try {
        let answer;
        try {
            answer = await api('POST', '/api/machines', body);
        } catch (err) {
            if (!(err.answer && err.answer.confirm === 'unencrypted')) throw err;
            setBusy(false);
            if (!(await confirmUnencrypted(hostOf(address) || address, !!key))) return;
            setBusy(true);
            answer = await api('POST', '/api/machines', { ...body, unencryptedOk: true });
        }
        $('machine-key').value = '';
        putMachine(answer && answer.machine);
        $('machine-sheet').close();
        const m = answer && answer.machine;
        if (m) announce(m.reachable ? `${m.name} was added.` : `${m.name} was added. ${statusLine(m)}`);
    } catch (err) {
        showError('machine-error', err.message);
    } finally {
        setBusy(false);
    }
}

// The sheet that sets a machine's key.
function openKeySheet(id) {
    const m = (state.machines || []).find((x) => x.id === id);
    if (!m) return;
    const sheet = $('machine-key-sheet');
    sheet.dataset.machine = id;
    setText($('machine-key-title'), `Key for ${m.name}`);
    $('machine-new-key').value = '';
    showError('machine-key-error', '');
    sheet.showModal();
    $('machine-new-key').focus();
}

async function saveKey() {
    const sheet = $('machine-key-sheet');
    const key = $('machine-new-key').value;
    if (!key) {
        showError('machine-key-error', 'Type the key, or press Cancel.');
        return;
    }
    $('machine-key-go').disabled = true;
    try {
        const answer = await api('POST', '/api/machines/update', { id: sheet.dataset.machine, key });
        $('machine-new-key').value = '';
        putMachine(answer && answer.machine);
        sheet.close();
    } catch (err) {
        showError('machine-key-error', err.message);
    } finally {
        $('machine-key-go').disabled = false;
    }
}

async function clearKey(id) {
    try {
        const answer = await api('POST', '/api/machines/update', { id, key: null });
        putMachine(answer && answer.machine);
        // The Clear button has gone with the key: its neighbour takes the focus.
        const row = rows.get(id);
        if (row && document.activeElement === document.body) row.li.querySelector('[data-action=key]').focus();
    } catch (err) {
        toast(err.message);
    }
}

async function removeMachine(id) {
    const m = (state.machines || []).find((x) => x.id === id);
    try {
        await api('POST', '/api/machines/remove', { id });
        setMachines((state.machines || []).filter((x) => x.id !== id));
        $('add-machine').focus();
        if (m) announce(`${m.name} was removed.`);
    } catch (err) {
        toast(err.message);
    }
}

// Looks at every machine again every CHECK_MS while the page can be seen, never while it is
// hidden, and at once on coming back into view when the last look is older than that.
const checks = { last: 0, timer: null, running: false };
function scheduleCheck() {
    clearTimeout(checks.timer);
    checks.timer = null;
    if (checks.running || document.visibilityState !== 'visible' || !state.machines || !state.machines.length) return;
    checks.timer = setTimeout(checkMachines, Math.max(0, checks.last + CHECK_MS - Date.now()));
}

async function checkMachines() {
    checks.timer = null;
    checks.running = true;
    checks.last = Date.now();
    try {
        const answer = await api('POST', '/api/machines/check');
        checks.running = false;
        setMachines(answer);
    } catch {
        checks.running = false;
        scheduleCheck();
    }
}

export function wireMachines() {
    $('add-machine').addEventListener('click', openAddMachine);
    $('machine-address').addEventListener('input', namePlaceholder);
    $('machine-form').addEventListener('submit', (e) => {
        e.preventDefault();
        submitMachine();
    });
    $('machine-key-form').addEventListener('submit', (e) => {
        e.preventDefault();
        saveKey();
    });
    document.addEventListener('visibilitychange', scheduleCheck);
}

// The sheets that pick from a list (the command palette and the model switcher) and the
// load options sheet.
import { $, el } from './dom.js';
import { shortName, hasLabel, modelWhere, modelHint } from './format.js';
import { state, savePage } from './state.js';
import { toast } from './toast.js';
import { COMMANDS, available, runCommand } from './commands.js';
import { loadModel } from './engine.js';
import { VirtualList } from './virtual-list.js';

// A list of items narrowed by a filter that keeps the focus: the arrows move the chosen row,
// which a screen reader follows through aria-activedescendant, and Enter picks it; a click
// picks its row, or (`clickPicks` false) only chooses it. Only the rows in view are drawn (a
// virtual listbox), so ten thousand models cost a screenful.
function pickList({ filter, list, items, onPick, chosen = () => 0, clickPicks = true }) {
    let selected = 0;
    let shown = [];
    const rows = new VirtualList({
        list, scroller: list.parentElement, role: 'listbox', key: (entry) => entry.at,
        make: () => {
            const node = el('li', {}, el('span'), el('span', { class: 'hint' }));
            node.addEventListener('click', () => {
                choose(node.item.at);
                if (clickPicks) pick(node.item.at);
            });
            return node;
        },
        draw: (node, { it, at }) => {
            node.id = `${list.id}-${at}`;
            node.setAttribute('aria-selected', String(at === selected));
            if (it.disabled) node.setAttribute('aria-disabled', 'true');
            else node.removeAttribute('aria-disabled');
            node.className = it.disabled ? 'disabled' : '';
            node.title = it.tip || '';
            node.firstChild.textContent = it.title;
            node.lastChild.textContent = it.hint || '';
        },
    });
    const choose = (at) => {
        selected = Math.min(Math.max(0, at), Math.max(0, shown.length - 1));
        // The chosen row is a stamp of its own: the rows in view are drawn again for it.
        rows.set(shown, selected);
        const node = rows.reveal(selected);
        // The filter keeps the focus; a screen reader follows the chosen row through it.
        if (node) filter.setAttribute('aria-activedescendant', node.id);
        else filter.removeAttribute('aria-activedescendant');
    };
    const render = (at = 0) => {
        const q = filter.value.trim().toLowerCase();
        shown = [];
        for (const it of items()) if (!q || it.search.includes(q)) shown.push({ it, at: shown.length });
        choose(at);
    };
    const pick = (at) => {
        const entry = shown[at];
        if (!entry || entry.it.disabled) return;
        onPick(entry.it);
    };
    filter.addEventListener('input', () => render());
    filter.addEventListener('keydown', (e) => {
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            choose((selected + (e.key === 'ArrowDown' ? 1 : -1) + shown.length) % Math.max(1, shown.length));
        } else if (e.key === 'Enter') {
            e.preventDefault();
            pick(selected);
        }
    });
    return {
        // Drawn from the start, the row `chosen()` names chosen; the list must be shown.
        open() {
            filter.value = '';
            render(0);
            const at = chosen(shown.map((entry) => entry.it));
            if (at > 0) choose(at);
        },
        chosen: () => (shown[selected] ? shown[selected].it : undefined),
    };
}

// A sheet of one picking list: picking closes it.
function listSheet({ dialog, filter, list, items, onPick }) {
    const picker = pickList({ filter, list, items, onPick: (it) => {
        dialog.close();
        onPick(it);
    } });
    return () => {
        // Shown first: a list with no size draws nothing.
        if (!dialog.open) dialog.showModal();
        picker.open();
        filter.focus();
    };
}

let openPaletteSheet;
let openSwitcherSheet;
export function openPalette() {
    openPaletteSheet();
}
export function openSwitcher() {
    openSwitcherSheet();
}

// The load options' model list: the loaded model (else the last one) chosen as it opens.
let loadPicker;
export function openLoadOptions() {
    $('load-gpu').value = state.page.gpuMode || 'auto';
    $('load-options').showModal();
    loadPicker.open();
    $('load-filter').focus();
}

function loadChosen() {
    const it = loadPicker.chosen();
    savePage({ gpuMode: $('load-gpu').value });
    $('load-options').close();
    if (it) loadModel(it.id).catch((e) => toast(e.message));
}

// The model list's rows, for the switcher and the load options alike.
function modelItems() {
    return state.models.map((m) => ({
        id: m.id,
        title: shortName(m.name || m.id) + (hasLabel(m.quant) ? ` · ${m.quant}` : ''),
        hint: m.needsKey ? 'Needs key' : modelHint(m),
        disabled: !!m.needsKey,
        tip: m.needsKey ? 'Add an OpenRouter key to use this model' : m.unreachable && m.error ? m.error : m.id,
        search: `${m.name || ''} ${m.id} ${modelWhere(m)}`.toLowerCase(),
    }));
}

export function wireSheets() {
    openPaletteSheet = listSheet({
        dialog: $('palette'), filter: $('palette-filter'), list: $('palette-list'),
        items: () => COMMANDS.filter((c) => c.id !== 'palette' && available(c)).map((c) => ({
            id: c.id, title: c.title, hint: (c.keys || [])[0] || '', search: `${c.title} ${c.id}`.toLowerCase(),
        })),
        onPick: (it) => runCommand(it.id),
    });
    openSwitcherSheet = listSheet({
        dialog: $('switcher'), filter: $('switcher-filter'), list: $('switcher-list'),
        items: modelItems,
        onPick: (it) => loadModel(it.id).catch((e) => toast(e.message)),
    });
    loadPicker = pickList({
        filter: $('load-filter'), list: $('load-model'), items: modelItems,
        onPick: () => loadChosen(),
        clickPicks: false,
        chosen: (shown) => {
            const current = (state.engine.model && state.engine.model.id) || state.page.lastModel;
            return shown.findIndex((it) => it.id === current);
        },
    });
    $('load-go').addEventListener('click', loadChosen);
}

// A sheet gives the focus back to what opened it; if that is gone or hidden by then, to the
// message box or the chosen tab, never to the page's body.
function canFocus(node) {
    return node && node !== document.body && node.isConnected && !node.disabled && node.getClientRects().length > 0;
}
export function fallbackFocus() {
    const input = $('input');
    if (canFocus(input)) return input;
    return document.querySelector('[role=tab][aria-selected=true]');
}
export function wireSheetFocus() {
    // A modal sheet takes the focus as it opens, so its opener is the last thing focused
    // outside every sheet.
    let outside = null;
    document.addEventListener('focusin', (e) => {
        if (!e.target.closest('dialog')) outside = e.target;
    });
    for (const dialog of document.querySelectorAll('dialog')) {
        let opener = null;
        new MutationObserver(() => {
            if (dialog.open && !opener) opener = outside;
        }).observe(dialog, { attributes: true, attributeFilter: ['open'] });
        dialog.addEventListener('close', () => {
            const back = opener;
            opener = null;
            // After the close's own work, which may open another sheet or redraw the opener.
            setTimeout(() => {
                if (document.querySelector('dialog[open]')) return;
                const now = document.activeElement;
                if (canFocus(now) && now !== back) return;
                const target = canFocus(back) ? back : fallbackFocus();
                if (target && target !== now) target.focus();
            }, 0);
        });
    }
}

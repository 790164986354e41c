// The sheets that pick from a list (the command palette and the model switcher) and the
// load options sheet.
import { $, el } from './dom.js';
import { shortName, hasLabel, modelWhere, modelHint } from './format.js';
import { state } from './state.js';
import { toast } from './toast.js';
import { COMMANDS, available, runCommand } from './commands.js';
import { loadModel } from './engine.js';

function listSheet({ dialog, filter, list, items, onPick }) {
    let selected = 0;
    let shown = [];
    const render = () => {
        const q = filter.value.trim().toLowerCase();
        shown = items().filter((it) => !q || it.search.includes(q));
        selected = Math.min(selected, Math.max(0, shown.length - 1));
        list.replaceChildren(...shown.map((it, i) => el('li', {
            id: `${list.id}-${i}`, role: 'option', 'aria-selected': String(i === selected),
            'aria-disabled': it.disabled ? 'true' : null, class: it.disabled ? 'disabled' : '', title: it.tip || '',
            onclick: () => pick(i),
        }, el('span', { text: it.title }), el('span', { class: 'hint', text: it.hint || '' }))));
        // The filter keeps the focus; a screen reader follows the chosen row through it.
        if (shown.length) filter.setAttribute('aria-activedescendant', `${list.id}-${selected}`);
        else filter.removeAttribute('aria-activedescendant');
        const row = list.children[selected];
        if (row) row.scrollIntoView({ block: 'nearest' });
    };
    const pick = (i) => {
        const it = shown[i];
        if (!it || it.disabled) return;
        dialog.close();
        onPick(it);
    };
    filter.addEventListener('input', () => {
        selected = 0;
        render();
    });
    filter.addEventListener('keydown', (e) => {
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            selected = (selected + (e.key === 'ArrowDown' ? 1 : -1) + shown.length) % Math.max(1, shown.length);
            render();
        } else if (e.key === 'Enter') {
            e.preventDefault();
            pick(selected);
        }
    });
    return () => {
        filter.value = '';
        selected = 0;
        render();
        if (!dialog.open) dialog.showModal();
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

export function openLoadOptions() {
    const select = $('load-model');
    select.replaceChildren(...state.models.map((m) => el('option', { value: m.id, text: `${shortName(m.name || m.id)}${hasLabel(m.quant) ? ' · ' + m.quant : ''} — ${modelHint(m)}` })));
    const current = (state.engine.model && state.engine.model.id) || state.page.lastModel;
    if (current) select.value = current;
    $('load-gpu').value = state.page.gpuMode || 'auto';
    $('load-options').showModal();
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
        items: () => state.models.map((m) => ({
            id: m.id,
            title: shortName(m.name || m.id) + (hasLabel(m.quant) ? ` · ${m.quant}` : ''),
            hint: m.needsKey ? 'Needs key' : modelHint(m),
            disabled: !!m.needsKey,
            tip: m.needsKey ? 'Add an OpenRouter key to use this model' : m.unreachable && m.error ? m.error : m.id,
            search: `${m.name || ''} ${m.id} ${modelWhere(m)}`.toLowerCase(),
        })),
        onPick: (it) => loadModel(it.id).catch((e) => toast(e.message)),
    });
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

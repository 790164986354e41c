// The tabs, and which side panels show.
import { $ } from './dom.js';
import { state, savePage } from './state.js';
import { renderEngine } from './engine.js';
import { renderModelGrid } from './models.js';
import { renderServer } from './server.js';
import { renderSettings } from './settings.js';
import { renderInside } from './inside.js';

export function showTab(name) {
    if (state.tab !== name) state.prevTab = state.tab;
    state.tab = name;
    for (const b of document.querySelectorAll('[role=tab][data-tab]')) {
        b.setAttribute('aria-selected', String(b.dataset.tab === name));
        // One stop for the whole strip: Tab reaches the chosen tab, the arrows the others.
        b.tabIndex = b.dataset.tab === name ? 0 : -1;
    }
    for (const p of document.querySelectorAll('.pane')) p.hidden = p.dataset.pane !== name;
    $('sidebar').hidden = name !== 'chat';
    if (name === 'inside') renderInside();
    if (name === 'models') {
        renderEngine();
        renderModelGrid();
    }
    if (name === 'server') renderServer();
    if (name === 'settings') renderSettings();
}

export function showSettings(section) {
    showTab('settings');
    const node = $(section);
    node.scrollIntoView({ block: 'start' });
    const focusable = node.querySelector('input, button, select');
    if (focusable) focusable.focus({ preventScroll: true });
}

export function toggleLayout(which) {
    savePage({ [which]: !state.page[which] });
    applyLayout();
}

export function applyLayout() {
    $('layout').classList.toggle('no-sidebar', state.page.sidebar === false);
    $('layout').classList.toggle('no-inspector', state.page.inspector === false);
}

// The tab strip's keys: the arrows, Home and End choose and focus a tab, wrapping at the ends.
export function onTabKey(e) {
    const tabs = [...document.querySelectorAll('[role=tab][data-tab]')];
    const at = tabs.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const tab = tabs[(to + tabs.length) % tabs.length];
    showTab(tab.dataset.tab);
    tab.focus();
}

// The Settings tab: the shell's preferences (only with the native API) and the page's own.
import { $, el, setText } from './dom.js';
import { api } from './api.js';
import { native } from './native.js';
import { state } from './state.js';
import { applyTheme } from './theme.js';
import { COMMANDS } from './commands.js';
import { renderServer } from './server.js';
import { renderMachines } from './machines.js';

const LOGIN_TEXT = {
    on: 'Starts when you log in.',
    off: 'Start it yourself when you need it.',
    needsApproval: 'Waiting for your approval in the desktop settings.',
    unavailable: 'Available once the app is installed.',
};

export async function loadPrefs() {
    if (!native) return;
    const p = await native.prefs();
    state.prefs = p && typeof p === 'object' ? p : {};
    renderSettings();
}

export function renderSettings() {
    for (const input of document.querySelectorAll('[data-pref]')) input.checked = state.prefs[input.dataset.pref] === true;
    if (state.prefs.updatesUnavailable) ($('update-line').textContent = state.prefs.updatesUnavailable), (document.querySelector('[data-pref="updateAutomatically"]').disabled = true);
    $('login-state').textContent = LOGIN_TEXT[state.prefs.openAtLoginState] || '';
    if (!state.recording) $('hotkey-record').textContent = state.prefs.hotkey || 'Record shortcut';
    $('hotkey-clear').hidden = !state.prefs.hotkey;
    $('gpu-mode').value = state.page.gpuMode || 'auto';
    applyTheme();
    renderServer();
    renderModelsFolder();
    renderMachines();
    const table = $('shortcut-table');
    table.replaceChildren();
    for (const c of COMMANDS) {
        if (!c.keys) continue;
        table.append(el('tr', {}, el('td', { text: c.title }), el('td', { text: c.keys.join('  ') })));
    }
}

// The models folder: where downloads go, listed with the files in it.
let folder = null;
function renderModelsFolder() {
    if (!folder) {
        api('GET', '/api/models-folder').then((f) => {
            folder = f;
            renderModelsFolder();
        }, () => {});
        return;
    }
    setText($('models-folder-line'), folder.folder === folder.defaultFolder
        ? `${folder.folder} (the default). Downloads go here; model files in it are listed.`
        : `${folder.folder}. Downloads go here; model files in it are listed.`);
    $('models-folder-default').hidden = folder.folder === folder.defaultFolder;
}

export async function setModelsFolder(value) {
    const error = $('models-folder-error');
    try {
        folder = await api('POST', '/api/models-folder', { folder: value });
        error.hidden = true;
        $('models-folder').value = '';
    } catch (err) {
        error.hidden = false;
        error.textContent = err.message;
    }
    renderModelsFolder();
}

export async function setPref(name, value, errorTarget) {
    const target = $(errorTarget);
    try {
        const r = await native.setPref(name, value);
        if (r && r.prefs && typeof r.prefs === 'object') state.prefs = r.prefs;
        target.hidden = !(r && r.error);
        target.textContent = (r && r.error) || '';
    } catch (err) {
        target.hidden = false;
        target.textContent = err.message;
    }
    renderSettings();
}

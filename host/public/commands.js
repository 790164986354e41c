// The page's commands: the menus, the palette, the shortcuts and the shell all run them by id,
// and the shell reads them through window.nimbalUI.
import { setHidden } from './dom.js';
import { state, currentChat, lastReply } from './state.js';
import { toast } from './toast.js';
import { showTab, showSettings, toggleLayout } from './layout.js';
import { eject, loadCommand } from './engine.js';
import { newChat, focusInput, exportChat, openRename, openDelete } from './chat.js';
import { stopGenerating, retry } from './reply.js';
import { attach } from './documents.js';
import { openPalette, openSwitcher, openLoadOptions } from './sheets.js';
import { showWelcome } from './welcome.js';

const chatExists = () => {
    const c = currentChat();
    return !!c && c.messages.length > 0;
};

export const COMMANDS = [
    { id: 'palette', title: 'Command Palette', keys: ['Ctrl+K'], run: openPalette },
    { id: 'new-chat', title: 'New Chat', keys: ['Ctrl+N'], run: newChat },
    { id: 'attach', title: 'Attach Documents', keys: ['Ctrl+D'], run: attach },
    { id: 'focus-input', title: 'Focus Message Box', keys: ['Ctrl+/'], run: focusInput },
    { id: 'load', title: 'Load Model', keys: ['Ctrl+L'], run: loadCommand },
    { id: 'switch-model', title: 'Switch Model', keys: ['Ctrl+P'], run: openSwitcher },
    { id: 'eject', title: 'Eject Model', keys: ['Ctrl+E'], run: eject },
    { id: 'load-options', title: 'Load Options', run: openLoadOptions },
    { id: 'stop', title: 'Stop Generating', run: stopGenerating },
    { id: 'toggle-sidebar', title: 'Toggle Sidebar', keys: ['Ctrl+\\'], run: () => toggleLayout('sidebar') },
    { id: 'toggle-inspector', title: 'Toggle Details', keys: ['Ctrl+Alt+\\'], run: () => toggleLayout('inspector') },
    { id: 'tab:chat', title: 'Chat', keys: ['Ctrl+1'], run: () => showTab('chat') },
    { id: 'tab:models', title: 'Models', keys: ['Ctrl+2'], run: () => showTab('models') },
    { id: 'tab:server', title: 'Server', keys: ['Ctrl+3'], run: () => showTab('server') },
    { id: 'tab:settings', title: 'Settings', keys: ['Ctrl+4', 'Ctrl+,'], run: () => showTab('settings') },
    { id: 'tab:inside', title: 'Inside', keys: ['Ctrl+Shift+I'], run: () => showTab('inside') },
    { id: 'toggle-inside', title: 'Toggle Inside', run: () => showTab(state.tab === 'inside' ? state.prevTab : 'inside') },
    { id: 'settings:server', title: 'Server Settings', run: () => showSettings('settings-server') },
    { id: 'settings:keyboard', title: 'Keyboard Shortcuts', run: () => showSettings('settings-keyboard') },
    { id: 'export-chat', title: 'Export Chat', run: exportChat, when: chatExists },
    { id: 'rename-chat', title: 'Rename Chat', run: openRename, when: chatExists },
    { id: 'delete-chat', title: 'Delete Chat', run: openDelete, when: chatExists },
    { id: 'retry', title: 'Retry Last Reply', run: retry,
      when: () => !!lastReply() && !state.streaming && state.engine.status === 'ready' },
    { id: 'see-inside', title: 'See Inside', run: () => showTab('inside'), when: () => !!lastReply() },
    { id: 'welcome', title: 'Show Welcome', run: showWelcome },
];
const byId = new Map(COMMANDS.map((c) => [c.id, c]));
export const available = (c) => !c.when || c.when();

export function runCommand(id) {
    const c = byId.get(id);
    if (!c || !available(c)) return false;
    try {
        const result = c.run();
        if (result && typeof result.catch === 'function') result.catch((err) => toast(err.message));
    } catch (err) {
        toast(err.message);
    }
    return true;
}

window.nimbalUI = {
    run: (id) => runCommand(String(id)),
    get commands() {
        return COMMANDS.filter(available).map((c) => ({ id: c.id }));
    },
    prefs: {
        get gpuMode() {
            return state.page.gpuMode || 'auto';
        },
    },
};

export function syncCommandButtons() {
    for (const b of document.querySelectorAll('[data-command]')) {
        const c = byId.get(b.dataset.command);
        setHidden(b, !c || !available(c));
    }
}

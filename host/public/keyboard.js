// Shortcuts in a plain browser; inside the shell the menus own them.
import { native } from './native.js';
import { COMMANDS, runCommand } from './commands.js';
import { recordKey } from './hotkey.js';

function comboOf(e) {
    const parts = [];
    if (e.ctrlKey || e.metaKey) parts.push('Ctrl');
    if (e.altKey) parts.push('Alt');
    if (e.shiftKey) parts.push('Shift');
    const key = e.code === 'Backslash' ? '\\' : e.key.length === 1 ? e.key.toUpperCase() : e.key;
    parts.push(key);
    return parts.join('+');
}
const SHORTCUTS = new Map();

function onKey(e) {
    if (recordKey(e)) return;
    if (native || !(e.ctrlKey || e.metaKey)) return;
    const id = SHORTCUTS.get(comboOf(e).toUpperCase());
    if (id && runCommand(id)) e.preventDefault();
}

// Filled as the page is wired, once every module has run: while this one runs, the command
// table may not be made yet.
export function wireKeyboard() {
    for (const c of COMMANDS) for (const k of c.keys || []) SHORTCUTS.set(k.toUpperCase(), c.id);
    window.addEventListener('keydown', onKey, true);
}

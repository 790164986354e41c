// Recording the global shortcut: the next key pressed with its modifiers becomes it.
import { $ } from './dom.js';
import { state } from './state.js';
import { renderSettings, setPref } from './settings.js';

const MODIFIER_CODES = /^(Shift|Control|Alt|Meta|OS|Super|Hyper)(Left|Right)?$|^(CapsLock|NumLock|Fn)$/;

export function startRecording() {
    state.recording = true;
    const b = $('hotkey-record');
    b.classList.add('recording');
    b.textContent = 'Type a shortcut…';
}

export function stopRecording() {
    state.recording = false;
    $('hotkey-record').classList.remove('recording');
    renderSettings();
}

export function recordKey(e) {
    if (!state.recording) return false;
    e.preventDefault();
    e.stopPropagation();
    const mods = e.metaKey || e.altKey || e.ctrlKey || e.shiftKey;
    if (e.code === 'Escape' && !mods) {
        stopRecording();
        return true;
    }
    if ((e.code === 'Backspace' || e.code === 'Delete') && !mods) {
        stopRecording();
        setPref('hotkey', null, 'hotkey-error');
        return true;
    }
    if (MODIFIER_CODES.test(e.code) || !e.code) {
        const held = [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift', e.metaKey && 'Super'].filter(Boolean);
        $('hotkey-record').textContent = held.length ? held.join('+') + '+…' : 'Type a shortcut…';
        return true;
    }
    stopRecording();
    setPref('hotkey', { code: e.code, meta: e.metaKey, alt: e.altKey, ctrl: e.ctrlKey, shift: e.shiftKey }, 'hotkey-error');
    return true;
}

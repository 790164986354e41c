// Documents attached to the next message: picked in the shell, dropped on the chat or chosen
// in a plain browser's file dialog, and shown as chips over the composer.
import { $, el } from './dom.js';
import { api } from './api.js';
import { native } from './native.js';
import { state } from './state.js';
import { showTab } from './layout.js';
import { focusInput } from './chat.js';

const MAX_DOC = 256 * 1024;

export function renderAttachments() {
    const box = $('attachments');
    box.replaceChildren();
    state.pending.forEach((d, i) => {
        box.append(el('span', { class: 'chip' + (d.error ? ' bad' : ''), title: d.error ? `${d.name}: ${d.error}` : d.path || d.name },
            el('span', { text: d.name + (d.truncated ? ' (first 256 KB)' : '') }),
            el('button', { type: 'button', 'aria-label': `Remove ${d.name}`, text: '×', onclick: () => {
                state.pending.splice(i, 1);
                renderAttachments();
            } })));
    });
}

async function fileToDoc(file, path) {
    const doc = { name: file.name, path: path || undefined, size: file.size };
    try {
        const buffer = await file.slice(0, MAX_DOC).arrayBuffer();
        const view = new Uint8Array(buffer);
        if (view.includes(0)) throw new Error('not a text file');
        doc.text = new TextDecoder().decode(view);
        doc.truncated = file.size > MAX_DOC;
    } catch (err) {
        doc.error = err.message;
    }
    return doc;
}

export async function attach() {
    showTab('chat');
    if (!native) {
        $('file-input').click();
        return;
    }
    const paths = await native.pickFiles();
    if (!paths.length) return;
    const { documents } = await api('POST', '/api/documents', { paths });
    state.pending.push(...documents);
    renderAttachments();
    focusInput();
}

export function wireDrops() {
    const pane = $('pane-chat');
    const veil = $('drop-veil');
    const hasFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
    let depth = 0;
    pane.addEventListener('dragenter', (e) => {
        if (!hasFiles(e)) return;
        depth++;
        veil.classList.add('on');
    });
    pane.addEventListener('dragleave', () => {
        depth = Math.max(0, depth - 1);
        if (!depth) veil.classList.remove('on');
    });
    pane.addEventListener('drop', async (e) => {
        depth = 0;
        veil.classList.remove('on');
        if (!hasFiles(e)) return;
        e.preventDefault();
        // GGUF files are models, added by the window's own drop handler.
        const files = Array.from(e.dataTransfer.files).filter((f) => !f.name.toLowerCase().endsWith('.gguf'));
        if (!files.length) return;
        // Paths are handed out once per drop, so take them before anything awaits.
        const paths = files.map((f) => (native ? native.pathForFile(f) : null));
        for (let i = 0; i < files.length; i++) state.pending.push(await fileToDoc(files[i], paths[i]));
        renderAttachments();
        focusInput();
    });
    // A file dropped anywhere else must not navigate the page away. The engine takes the drop
    // to the page only when dragenter too was taken; otherwise it opens the file instead.
    document.addEventListener('dragenter', (e) => e.preventDefault());
    document.addEventListener('dragover', (e) => e.preventDefault());
    document.addEventListener('drop', (e) => e.preventDefault());
    $('file-input').addEventListener('change', async (e) => {
        for (const f of Array.from(e.target.files)) state.pending.push(await fileToDoc(f, null));
        e.target.value = '';
        renderAttachments();
        focusInput();
    });
}

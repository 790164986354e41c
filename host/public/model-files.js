// Adding model files the user already has: the native file chooser, a path typed in a plain
// browser, or GGUF files dropped on the window. The host checks each file and records it where
// it lies; a file it refuses is named with the reason.
import { $, el } from './dom.js';
import { api } from './api.js';
import { native } from './native.js';
import { showTab } from './layout.js';
import { setModels } from './engine.js';
import { toast } from './toast.js';

const isGguf = (name) => typeof name === 'string' && name.toLowerCase().endsWith('.gguf');

// Sends the paths to the host; resolves with the refusal sentences.
export async function addModelPaths(paths) {
    if (!paths.length) return [];
    const { results } = await api('POST', '/api/models/add', { paths });
    setModels(await api('GET', '/api/models'));
    const refused = results.filter((r) => r.error).map((r) => r.error);
    const added = results.filter((r) => r.id).length;
    if (added) toast(added === 1 ? 'The model file was added.' : `${added} model files were added.`);
    return refused;
}

function showRefusals(refused) {
    const box = $('model-add-error');
    box.hidden = refused.length === 0;
    box.textContent = refused.join(' ');
}

export async function addModelFile() {
    showTab('models');
    if (!native) {
        $('model-path').value = '';
        $('model-path-error').hidden = true;
        $('model-path-sheet').showModal();
        return;
    }
    // The shell's model panel: GGUF files first, all files a choice away.
    const paths = await native.pickFiles({ purpose: 'model' });
    showRefusals(await addModelPaths(paths));
}

async function addTypedPath() {
    const path = $('model-path').value.trim();
    const error = $('model-path-error');
    if (!path) return;
    try {
        const refused = await addModelPaths([path]);
        error.hidden = refused.length === 0;
        error.textContent = refused.join(' ');
        if (!refused.length) $('model-path-sheet').close();
    } catch (err) {
        error.hidden = false;
        error.textContent = err.message;
    }
}

export function wireModelFiles() {
    $('add-model').addEventListener('click', () => addModelFile().catch((err) => toast(err.message)));
    $('model-path-go').addEventListener('click', addTypedPath);
    $('model-path').addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
            e.preventDefault();
            addTypedPath();
        }
    });
    // GGUF files dropped anywhere on the window are added as models; other files are left to
    // the chat's attachments.
    document.addEventListener('drop', (e) => {
        const files = Array.from((e.dataTransfer && e.dataTransfer.files) || []).filter((f) => isGguf(f.name));
        if (!files.length) return;
        e.preventDefault();
        // Paths are handed out once per drop, so take them before anything awaits.
        const paths = native ? files.map((f) => native.pathForFile(f)) : [];
        const known = paths.filter((p) => typeof p === 'string' && p !== '');
        showTab('models');
        if (known.length < files.length) {
            showRefusals([native ? 'The dropped file could not be found on this computer; add it with “Add model file…”.'
                : 'A file dropped on a browser page has no path; add it in the app, or type its path under “Add model file…”.']);
        }
        if (known.length) addModelPaths(known).then((refused) => refused.length && showRefusals(refused), (err) => showRefusals([err.message]));
    });
}

export { isGguf };

// The page's entry: wires the page and boots it. Works inside the desktop shell (window.nimbal
// present) and in a plain browser, where the native features are hidden.
import { bootResolve, bootReject } from './boot.js';
import { $ } from './dom.js';
import { earlyGet, session } from './api.js';
import { native, mark } from './native.js';
import { state, savePage } from './state.js';
import { toast } from './toast.js';
import { applyTheme } from './theme.js';
import { runCommand } from './commands.js';
import { showTab, applyLayout, onTabKey } from './layout.js';
import { renderModelGrid } from './models.js';
import { newChat, renderChat, autosize, doRename, doDelete, openNewest } from './chat.js';
import { send, stopGenerating } from './reply.js';
import { wireDrops } from './documents.js';
import { toggleServer, toggleShared, copyText, exampleRequest, renderServer } from './server.js';
import { loadPrefs, setPref, setModelsFolder } from './settings.js';
import { wireModelFiles } from './model-files.js';
import { wireMachines } from './machines.js';
import { wireDownloads } from './downloads.js';
import { startRecording, stopRecording } from './hotkey.js';
import { openSwitcher, wireSheets, wireSheetFocus } from './sheets.js';
import { wireWelcome, refreshWelcome } from './welcome.js';
import { live, connectEvents } from './events.js';
import { wireKeyboard } from './keyboard.js';

function wire() {
    if (native) document.body.classList.add('has-native');
    for (const b of document.querySelectorAll('[role=tab][data-tab]')) b.addEventListener('click', () => showTab(b.dataset.tab));
    document.querySelector('.tabs').addEventListener('keydown', onTabKey);
    for (const b of document.querySelectorAll('[data-command]')) b.addEventListener('click', () => runCommand(b.dataset.command));
    for (const b of document.querySelectorAll('[data-close]')) b.addEventListener('click', () => b.closest('dialog').close());
    for (const b of document.querySelectorAll('[data-theme-choice]')) {
        b.addEventListener('click', () => {
            savePage({ theme: b.dataset.themeChoice });
            applyTheme();
        });
    }
    $('new-chat').addEventListener('click', newChat);
    $('model-pill').addEventListener('click', openSwitcher);
    $('attach').addEventListener('click', () => runCommand('attach'));
    $('composer').addEventListener('submit', (e) => {
        e.preventDefault();
        if (state.streaming) stopGenerating();
        else send($('input').value).catch((err) => toast(err.message));
    });
    $('input').addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            $('composer').requestSubmit();
        }
    });
    $('input').addEventListener('input', autosize);
    $('model-filter').addEventListener('input', renderModelGrid);
    $('server-toggle').addEventListener('change', (e) => toggleServer(e.target.checked));
    $('settings-server-toggle').addEventListener('change', (e) => toggleServer(e.target.checked));
    $('server-share-toggle').addEventListener('change', (e) => toggleShared(e.target.checked));
    $('copy-url').addEventListener('click', () => state.server && copyText(state.server.url));
    $('copy-network-address').addEventListener('click', () => state.server && state.server.networkAddress && copyText(state.server.networkAddress));
    $('copy-example').addEventListener('click', () => state.server && copyText(exampleRequest(state.server, true)));
    $('reveal-key').addEventListener('click', () => {
        state.revealKey = !state.revealKey;
        renderServer();
    });
    for (const input of document.querySelectorAll('[data-pref]')) {
        input.addEventListener('change', () => setPref(input.dataset.pref, input.checked, 'prefs-error'));
    }
    $('check-updates').addEventListener('click', async () => {
        try {
            const r = await native.checkForUpdates();
            $('update-line').textContent = (r && r.message) || 'Checking.';
        } catch (err) {
            $('update-line').textContent = err.message;
        }
    });
    $('hotkey-record').addEventListener('click', () => (state.recording ? stopRecording() : startRecording()));
    $('hotkey-record').addEventListener('blur', () => state.recording && stopRecording());
    $('hotkey-clear').addEventListener('click', () => setPref('hotkey', null, 'hotkey-error'));
    $('gpu-mode').addEventListener('change', (e) => savePage({ gpuMode: e.target.value }));
    $('models-folder-go').addEventListener('click', () => {
        const value = $('models-folder').value.trim();
        if (value) setModelsFolder(value);
    });
    $('models-folder').addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && $('models-folder').value.trim()) setModelsFolder($('models-folder').value.trim());
    });
    $('models-folder-default').addEventListener('click', () => setModelsFolder(null));
    $('rename-go').addEventListener('click', doRename);
    $('rename-input').addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
            e.preventDefault();
            doRename();
        }
    });
    $('delete-go').addEventListener('click', () => doDelete());
    wireWelcome();
    wireKeyboard();
    // A page brought back into view does not wait out a long pause before reconnecting.
    document.addEventListener('visibilitychange', () => {
        if (!document.hidden && live.retry) {
            live.failures = 0;
            connectEvents();
        }
    });

    wireSheets();
    wireSheetFocus();
    wireDrops();
    wireModelFiles();
    wireMachines();
    wireDownloads();
}

function applyInfo(info) {
    if (!info || typeof info.name !== 'string') return;
    state.info = info;
    document.title = info.name;
    for (const n of document.querySelectorAll('.product-name')) n.textContent = info.name;
    // A welcome sheet opened before it came says which engine answers by the info now.
    refreshWelcome();
}

async function boot() {
    // Asked for by the document before the modules arrived; the answers may be here already.
    // The info names the engine, which a launching host knows only once it has tried llama.cpp,
    // and it tries only after this page's first values: the page draws, listens and boots
    // without the info, and takes it when it comes.
    const first = Promise.all([earlyGet('/api/page-prefs'), earlyGet('/api/chats')]);
    first.catch(() => {});
    const info = earlyGet('/api/info');
    info.then(applyInfo, () => {});
    wire();
    applyTheme();
    applyLayout();
    showTab('chat');
    renderChat();
    requestAnimationFrame(() => setTimeout(() => mark('first-paint'), 0));
    try {
        const [page, saved] = await first;
        Object.assign(state.page, page);
        state.chats = Array.isArray(saved.chats) ? saved.chats : [];
        applyTheme();
        applyLayout();
        connectEvents();
        await Promise.all([live.opened, loadPrefs(), openNewest()]);
        renderChat();
        const start = location.hash.slice(1);
        if (['chat', 'models', 'server', 'settings', 'inside'].includes(start)) showTab(start);
        state.booted = true;
        mark('page-booted');
        bootResolve(true);
    } catch (err) {
        const notice = $('chat-notice');
        notice.hidden = false;
        notice.textContent = session ? `The backend did not answer: ${err.message}` : 'This page needs its session. Open the address the host printed.';
        bootReject(err);
    }
}

boot();

// The host pushes the engine state, drafters, server status, other machines and model list over
// one event stream whenever they change (the model list whole at first, then only the models
// that changed), so the page never polls. A dropped stream is opened again with growing pauses,
// and the title bar says so meanwhile.
import { $, setHidden } from './dom.js';
import { session, readEvents } from './api.js';
import { state } from './state.js';
import { setEngine, setModels, changeModels } from './engine.js';
import { setServer } from './server.js';
import { setDownloads } from './downloads.js';
import { setMachines } from './machines.js';

const BACKOFF_MS = [500, 1000, 2000, 4000, 8000, 15000];
export const live = { open: false, ctl: null, retry: null, watchdog: null, heartbeatMs: 30000, failures: 0, refused: false };
let openedResolve;
let openedReject;
live.opened = new Promise((resolve, reject) => {
    openedResolve = resolve;
    openedReject = reject;
});
live.opened.catch(() => {});

function showLink(open) {
    live.open = open;
    setHidden($('link-state'), open);
}

// A stream that stays silent past two heartbeats is dead even if no error says so.
function armWatchdog(ctl) {
    clearTimeout(live.watchdog);
    live.watchdog = setTimeout(() => ctl.abort(), live.heartbeatMs * 2 + 5000);
}

function onLiveEvent(data, name) {
    if (name === 'hello') {
        if (Number.isFinite(data.heartbeatMs) && data.heartbeatMs > 0) live.heartbeatMs = data.heartbeatMs;
    } else if (name === 'engine') {
        setEngine(data && typeof data === 'object' ? data : { status: 'idle' }, state.drafters);
    } else if (name === 'drafters') {
        setEngine(state.core, data || null);
    } else if (name === 'server') {
        setServer(data);
    } else if (name === 'machines') {
        setMachines(data);
    } else if (name === 'downloads') {
        setDownloads(data);
    } else if (name === 'models-delta') {
        changeModels(data);
    } else if (name === 'models') {
        setModels(data);
        // The opening values end with the model list.
        if (!live.open) {
            live.failures = 0;
            showLink(true);
            openedResolve();
        }
    }
}

export function connectEvents() {
    clearTimeout(live.retry);
    live.retry = null;
    if (live.ctl) live.ctl.abort();
    const ctl = new AbortController();
    live.ctl = ctl;
    armWatchdog(ctl);
    fetch('/api/events', { headers: { 'x-session-token': session }, cache: 'no-store', signal: ctl.signal })
        .then(async (res) => {
            if (res.status === 401) {
                live.refused = true;
                const j = await res.json().catch(() => ({}));
                throw new Error(j.error || 'The backend refused this page.');
            }
            if (!res.ok) throw new Error(`The backend answered ${res.status}.`);
            await readEvents(res, onLiveEvent, () => armWatchdog(ctl));
        })
        .catch((err) => {
            if (live.refused) openedReject(err);
        })
        .finally(() => {
            if (live.ctl !== ctl) return;
            clearTimeout(live.watchdog);
            live.ctl = null;
            showLink(false);
            if (live.refused) return;
            const pause = BACKOFF_MS[Math.min(live.failures, BACKOFF_MS.length - 1)];
            live.failures++;
            live.retry = setTimeout(connectEvents, pause);
        });
}

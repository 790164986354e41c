// The local API server: its switches (on, and open to other computers), its status and how to
// call it; the shell hears each new status.
import { $, el, drawn, fresh } from './dom.js';
import { api } from './api.js';
import { native } from './native.js';
import { state } from './state.js';
import { toast } from './toast.js';

let reportedStatus = '';
function reportServer(status) {
    if (!native || !status) return;
    const text = JSON.stringify(status);
    if (text === reportedStatus) return;
    reportedStatus = text;
    native.apiStatusChanged(status).catch(() => {});
}

export async function copyText(text) {
    try {
        await navigator.clipboard.writeText(text);
    } catch {
        const area = el('textarea', { style: 'position:fixed;opacity:0' });
        area.value = text;
        document.body.append(area);
        area.select();
        document.execCommand('copy');
        area.remove();
    }
    toast('Copied');
}

export function setServer(s) {
    state.server = s;
    reportServer(s);
    renderServer();
}

export async function toggleServer(on) {
    try {
        setServer(await api('POST', '/api/openai', { enabled: on }));
    } catch (err) {
        toast(err.message);
        // The switch moved on its own; draw it again from the last known status.
        drawn.delete('server');
        renderServer();
    }
}

// Whether other computers may use the server: the host listens on the network too, and still
// asks every request for the key.
export async function toggleShared(on) {
    try {
        setServer(await api('POST', '/api/openai', { shared: on }));
    } catch (err) {
        toast(err.message);
        drawn.delete('server');
        renderServer();
    }
}

function shareLine(s) {
    if (!s || !s.shared) return 'Off: only programs on this computer can use it.';
    if (s.networkAddress) return 'On: computers on your network can use it with the key.';
    return s.listening ? 'On, but this computer has no network address to offer.' : 'On once the server is on.';
}

export function exampleRequest(s, reveal) {
    const key = reveal ? s.localKey : '$NIMBAL_KEY';
    const model = (state.engine.model && state.engine.model.id) || 'local-model';
    return `curl ${s.url || 'http://127.0.0.1:PORT/v1'}/chat/completions \\\n` +
        `  -H "Authorization: Bearer ${key}" \\\n` +
        '  -H "Content-Type: application/json" \\\n' +
        `  -d '{"model": "${model}", "messages": [{"role": "user", "content": "Hello"}], "stream": true}'`;
}

function serverLine(s) {
    if (!s) return 'Unknown';
    if (s.listening) return `On · ${s.url} · ${s.requests || 0} request${s.requests === 1 ? '' : 's'}`;
    if (s.error) return s.error;
    return s.enabled ? 'Starting…' : 'Off';
}

export function renderServer() {
    const s = state.server;
    if (!fresh('server', s, state.revealKey)) return;
    const on = !!(s && (s.enabled !== undefined ? s.enabled : s.listening));
    for (const id of ['server-toggle', 'settings-server-toggle']) $(id).checked = on;
    $('server-line').textContent = serverLine(s);
    $('settings-server-line').textContent = serverLine(s);
    $('server-error').hidden = !(s && s.error);
    $('server-error').textContent = (s && s.error) || '';
    const dl = $('server-facts');
    dl.replaceChildren();
    if (s && s.listening) {
        const key = state.revealKey ? s.localKey : '•'.repeat(Math.min(24, (s.localKey || '').length));
        for (const [k, v] of [['Address', s.url], ['Port', s.port], ['Requests', s.requests || 0], ['Key', key]]) {
            dl.append(el('dt', { text: k }), el('dd', { text: String(v) }));
        }
    }
    $('server-example-card').hidden = !(s && s.listening);
    if (s && s.listening) $('server-example').textContent = exampleRequest(s, state.revealKey);
    $('reveal-key').textContent = state.revealKey ? 'Hide key' : 'Show key';
    $('server-share-toggle').checked = !!(s && s.shared);
    $('server-share-line').textContent = shareLine(s);
    $('server-share-facts').hidden = !(s && s.shared && s.networkAddress);
    $('server-network-address').textContent = (s && s.shared && s.networkAddress) || '';
}

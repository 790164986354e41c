// Model downloads from an address: the sheet that starts one and the list with each one's
// progress, size, rate and time left, and its pause, resume and cancel.
import { $, el, fresh } from './dom.js';
import { api } from './api.js';
import { bytes } from './format.js';
import { state } from './state.js';
import { toast } from './toast.js';
import { showTab } from './layout.js';

export function setDownloads(value) {
    state.downloads = value && Array.isArray(value.downloads) ? value.downloads : [];
    renderDownloads();
}

function timeLeft(seconds) {
    if (!Number.isFinite(seconds) || seconds < 0) return '';
    if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s left`;
    if (seconds < 3600) return `${Math.round(seconds / 60)} min left`;
    return `${Math.floor(seconds / 3600)} h ${Math.round((seconds % 3600) / 60)} min left`;
}

function line(d) {
    const size = d.total !== undefined ? `${bytes(d.received)} of ${bytes(d.total)}` : bytes(d.received);
    if (d.state === 'running') {
        const rate = d.rate > 0 ? `${bytes(d.rate)}/s` : 'starting';
        const left = d.rate > 0 && d.total !== undefined ? timeLeft((d.total - d.received) / d.rate) : '';
        return [size, rate, left].filter(Boolean).join(' · ');
    }
    if (d.state === 'paused') return `Paused · ${size}`;
    if (d.state === 'verifying') return `Checking the file · ${size}`;
    if (d.state === 'done') return `Downloaded · ${bytes(d.total)} · listed under This computer`;
    return d.error || 'The download stopped.';
}

const act = (path, id) => api('POST', path, { id }).catch((err) => toast(err.message));

export function renderDownloads() {
    const box = $('downloads');
    const list = state.downloads || [];
    // The rows are made when the set of downloads or their states change; progress moves them.
    if (fresh('downloads', list.map((d) => [d.id, d.state, d.resumable]))) {
        box.replaceChildren(...list.map((d) => {
            const buttons = el('div', { class: 'button-row' });
            if (d.state === 'running') buttons.append(el('button', { class: 'ghost', text: 'Pause', onclick: () => act('/api/downloads/pause', d.id) }));
            if (d.state === 'paused' || (d.state === 'failed' && d.resumable)) buttons.append(el('button', { class: 'ghost', text: 'Resume', onclick: () => act('/api/downloads/resume', d.id) }));
            if (d.state === 'running' || d.state === 'paused') buttons.append(el('button', { class: 'ghost danger', text: 'Cancel', onclick: () => act('/api/downloads/cancel', d.id) }));
            if (d.state === 'done' || d.state === 'failed') buttons.append(el('button', { class: 'ghost', text: 'Dismiss', onclick: () => act('/api/downloads/dismiss', d.id) }));
            return el('div', { class: 'card download', 'data-id': d.id, 'data-state': d.state },
                el('div', { class: 'row' },
                    el('div', { class: 'download-text' },
                        el('div', { class: 'row-title model-path', text: d.name, title: d.url }),
                        el('div', { class: d.state === 'failed' ? 'error-text download-line' : 'row-sub download-line' })),
                    buttons),
                d.state === 'done' || d.state === 'failed' ? null : el('div', { class: 'progress' }, el('div')));
        }));
    }
    for (const d of list) {
        const node = box.querySelector(`[data-id="${d.id}"]`);
        if (!node) continue;
        const text = line(d);
        const lineNode = node.querySelector('.download-line');
        if (lineNode.textContent !== text) lineNode.textContent = text;
        const bar = node.querySelector('.progress > div');
        if (bar) {
            const width = d.total ? `${Math.min(100, (d.received / d.total) * 100).toFixed(1)}%` : '0%';
            if (bar.style.width !== width) bar.style.width = width;
        }
    }
}

export function openDownloadSheet() {
    showTab('models');
    $('download-url').value = '';
    $('download-sha').value = '';
    $('download-error').hidden = true;
    $('download-sheet').showModal();
    $('download-url').focus();
}

async function startDownload() {
    const url = $('download-url').value.trim();
    const sha256 = $('download-sha').value.trim();
    const error = $('download-error');
    if (!url) return;
    try {
        const d = await api('POST', '/api/downloads', { url, sha256: sha256 || undefined });
        const others = (state.downloads || []).filter((x) => x.id !== d.id);
        setDownloads({ downloads: [...others, d] });
        $('download-sheet').close();
    } catch (err) {
        error.hidden = false;
        error.textContent = err.message;
    }
}

export function wireDownloads() {
    $('download-model').addEventListener('click', openDownloadSheet);
    $('download-go').addEventListener('click', startDownload);
    for (const id of ['download-url', 'download-sha']) {
        $(id).addEventListener('keydown', (e) => {
            if (e.key === 'Enter') {
                e.preventDefault();
                startDownload();
            }
        });
    }
}

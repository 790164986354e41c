// What drafters do for the loaded model, in words and with the control that moves them on.
import { el } from './dom.js';
import { bytes } from './format.js';
import { toast } from './toast.js';
import { getDrafters, loadModel } from './engine.js';

export function draftersText(d, model) {
    const loaded = d && d.loaded;
    if (!loaded) return model ? 'Not used by this engine.' : '';
    if (loaded.engine !== 'quold') return `Runs on ${loaded.engine || 'its own engine'}, which needs no drafters.`;
    const gain = Number.isFinite(loaded.gain) ? ` about ${Math.round(loaded.gain * 100)}% faster` : ' faster';
    const job = d.job || {};
    const received = Number.isFinite(job.received) ? job.received : loaded.received;
    const total = Number.isFinite(job.total) ? job.total : loaded.total;
    switch (loaded.state) {
        case 'missing': return `Drafters make replies${gain}. Download ${bytes(loaded.download)}.`;
        case 'building': return `Getting drafters: ${bytes(received)} of ${bytes(total)}.`;
        case 'queued': return `Getting drafters next, ${job.waiting || 'soon'}.`;
        case 'reload': return `Drafters are ready. Reload the model to make replies${gain}.`;
        case 'unsupported': return 'There are no drafters for this model yet.';
        case 'ready': return `Drafters on: replies come${gain}.`;
        default: return '';
    }
}

export function draftersControls(d, model) {
    const loaded = d && d.loaded;
    const wrap = el('div');
    wrap.append(el('p', { class: 'row-sub', text: draftersText(d, model) }));
    if (!loaded || loaded.engine !== 'quold') return wrap;
    if (loaded.state === 'building') {
        const job = d.job || {};
        const total = job.total || loaded.total || 1;
        const bar = el('div', { class: 'progress' }, el('div', { style: `width:${Math.min(100, ((job.received || loaded.received || 0) / total) * 100)}%` }));
        wrap.append(bar);
    } else if (loaded.state === 'missing') {
        wrap.append(el('button', { class: 'ghost', text: 'Get drafters', onclick: () => getDrafters(model.id).catch((e) => toast(e.message)) }));
    } else if (loaded.state === 'reload') {
        wrap.append(el('button', { class: 'ghost', text: 'Reload model', onclick: () => loadModel(model.id).catch((e) => toast(e.message)) }));
    }
    return wrap;
}

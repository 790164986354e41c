// The Inside tab: how the last reply was made, token by token.
import { $, el, setText } from './dom.js';
import { shortName } from './format.js';
import { state } from './state.js';

export function renderInside() {
    setText($('inside-state'), JSON.stringify(state.engine, null, 2));
    const run = state.lastRun;
    const dl = $('inside-stats');
    dl.replaceChildren();
    const tokensBox = $('inside-tokens');
    if (!run) {
        dl.append(el('dt', { text: 'Replies' }), el('dd', { text: 'None yet' }));
        return;
    }
    const first = run.tokens.length ? run.tokens[0].at - run.started : undefined;
    const end = run.ended || performance.now();
    const writing = run.tokens.length > 1 ? (run.tokens[run.tokens.length - 1].at - run.tokens[0].at) / 1000 : 0;
    const pairs = [
        ['Model', shortName(run.model)],
        ['Tokens', run.tokens.length],
        ['First token', first !== undefined ? `${Math.round(first)} ms` : '—'],
        ['Total', `${((end - run.started) / 1000).toFixed(2)} s`],
        ['Speed', writing > 0 ? `${((run.tokens.length - 1) / writing).toFixed(1)} tok/s` : '—'],
        ['Ended', run.ended ? (run.stopped ? 'Stopped' : 'Finished') : 'Writing…'],
    ];
    for (const [k, v] of pairs) dl.append(el('dt', { text: k }), el('dd', { text: String(v) }));
    tokensBox.replaceChildren();
    let prev = run.started;
    const gaps = run.tokens.map((t) => {
        const gap = t.at - prev;
        prev = t.at;
        return gap;
    });
    const max = gaps.reduce((a, b) => Math.max(a, b), 1);
    run.tokens.slice(0, 600).forEach((t, i) => {
        tokensBox.append(el('span', { class: 'tok', style: `--heat:${(gaps[i] / max).toFixed(2)}`, title: `${Math.round(gaps[i])} ms`, text: t.text }));
    });
}

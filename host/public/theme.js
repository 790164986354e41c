// The page's colours: the chosen theme or the system's, told to the shell as it resolves.
import { native } from './native.js';
import { state } from './state.js';

const media = matchMedia('(prefers-color-scheme: dark)');
let reportedTheme = null;
function resolvedTheme() {
    const t = state.page.theme;
    if (t === 'dark' || t === 'light') return t;
    return media.matches ? 'dark' : 'light';
}
export function applyTheme() {
    const r = resolvedTheme();
    document.documentElement.dataset.theme = r;
    for (const b of document.querySelectorAll('[data-theme-choice]')) {
        b.setAttribute('aria-checked', String(b.dataset.themeChoice === (state.page.theme || 'system')));
    }
    if (native && r !== reportedTheme) {
        reportedTheme = r;
        native.themeChanged(r);
    }
}
media.addEventListener('change', applyTheme);

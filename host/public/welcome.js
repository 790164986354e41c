// The welcome sheet the shell asks for at a first launch; the shell hears when it is done.
import { $ } from './dom.js';
import { native } from './native.js';
import { state } from './state.js';
import { applyTheme } from './theme.js';

let welcomeStep = 0;
let welcomeOpen = false;
export function showWelcome() {
    welcomeStep = 0;
    welcomeOpen = true;
    renderWelcome();
    if (!$('welcome').open) $('welcome').showModal();
}
function renderWelcome() {
    const steps = document.querySelectorAll('.welcome-step');
    steps.forEach((s) => (s.hidden = Number(s.dataset.step) !== welcomeStep));
    $('welcome-back').hidden = welcomeStep === 0;
    $('welcome-next').textContent = welcomeStep === steps.length - 1 ? 'Get started' : 'Continue';
    // The models step says what is true here: the host's engine, else the engine's own flag.
    const demo = typeof state.info.engine === 'string' ? state.info.engine === 'demo' : state.engine.demo === true;
    $('welcome-engine-real').hidden = demo;
    $('welcome-engine-demo').hidden = !demo;
    applyTheme();
}

// Draws the open sheet again: what it says may have changed since (the info came).
export function refreshWelcome() {
    if (welcomeOpen) renderWelcome();
}

export function wireWelcome() {
    $('welcome-next').addEventListener('click', () => {
        const last = document.querySelectorAll('.welcome-step').length - 1;
        if (welcomeStep < last) {
            welcomeStep++;
            renderWelcome();
        } else {
            $('welcome').close();
        }
    });
    $('welcome-back').addEventListener('click', () => {
        welcomeStep = Math.max(0, welcomeStep - 1);
        renderWelcome();
    });
    // However the sheet is left (button or Escape), the shell hears that it is done.
    $('welcome').addEventListener('close', () => {
        if (!welcomeOpen) return;
        welcomeOpen = false;
        if (native) native.welcomeDone();
    });
}

// What a screen reader hears of things that happen on their own: a reply's end, a load's
// progress, errors. One polite region, spoken when a step ends, never per token.
import { $ } from './dom.js';

export function announce(text) {
    const region = $('announcer');
    if (!region || !text) return;
    // The same words twice are still news: cleared first, the region speaks them again.
    region.textContent = '';
    requestAnimationFrame(() => (region.textContent = text));
}

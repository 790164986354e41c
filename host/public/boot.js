// The promise the shell awaits once per load (window.nimbalBooted). The entry module imports
// this one first, so it exists before any other part of the page runs.
let resolveBoot;
let rejectBoot;
window.nimbalBooted = new Promise((resolve, reject) => {
    resolveBoot = resolve;
    rejectBoot = reject;
});
window.nimbalBooted.catch(() => {});

export function bootResolve(value) {
    resolveBoot(value);
}

export function bootReject(err) {
    rejectBoot(err);
}

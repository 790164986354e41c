// Settles the boot promise the document made (window.nimbalBooted), which the shell awaits.
const settle = window.nimbalBootSettle;
delete window.nimbalBootSettle;

export function bootResolve(value) {
    settle.resolve(value);
}

export function bootReject(err) {
    settle.reject(err);
}

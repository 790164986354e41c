// The shell's native API (window.nimbal), null in a plain browser, and the timing marks it hears.
export const native = window.nimbal && window.nimbal.native === true ? window.nimbal : null;

const marked = new Set();
export function mark(name) {
    if (marked.has(name)) return;
    marked.add(name);
    if (native) native.timing(name, Math.round(performance.now()));
}

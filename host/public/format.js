// How models and sizes are written. Model names are shortened by the page's own
// model-name.js, the script the shell runs for its menus too, so both agree.
export const shortName = (name) => {
    try {
        const s = typeof shortModelName === 'function' ? shortModelName(String(name), {}) : '';
        return typeof s === 'string' && s !== '' ? s : String(name);
    } catch {
        return String(name);
    }
};
export const hasLabel = (quant) => typeof quant === 'string' && quant !== '' && quant !== 'remote';
// The tray writes sizes by this same rule (DraftersText::size); both are checked against
// Tests/Fixtures/sizes.json.
export const bytes = (n) => {
    if (!Number.isFinite(n)) return '';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (Math.abs(n) >= 1000 && i < units.length - 1) {
        n /= 1000;
        i++;
    }
    if (Math.abs(n) >= 10 || i === 0) return `${Math.round(n)} ${units[i]}`;
    const tenths = Math.round(n * 10);
    const whole = Math.trunc(tenths / 10);
    const sign = tenths < 0 && whole === 0 ? '-' : '';
    return `${sign}${whole}.${Math.abs(tenths % 10)} ${units[i]}`;
};

export function modelWhere(m) {
    if (m.demo || m.backend === 'demo') return 'Demo engine';
    if (m.backend === 'remote') return m.hostName || 'OpenRouter';
    if (m.backend === 'host') return m.hostName || 'Another computer';
    return 'This computer';
}

// A list row's hint: where the model runs, "on <machine>" for another machine's, and whether
// that machine can be reached.
export function modelHint(m) {
    if (m.unreachable) return 'Unreachable';
    if (m.hostName && (m.backend === 'host' || m.backend === 'remote')) return `on ${m.hostName}`;
    return modelWhere(m);
}

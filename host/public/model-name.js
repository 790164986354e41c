// The short name of a model, shared by the studio page and the shell's status menu (which runs
// this file on its own, so it stays a classic script with no dependencies).
// The quantisation label is shown beside the name by the callers, never folded into it.
function shortModelName(name, options) {
    var text = String(name == null ? '' : name);
    var pieces = text.split('/').filter(function (p) { return p !== ''; });
    var s = pieces.length ? pieces[pieces.length - 1] : text;
    if (s.toLowerCase().endsWith('.gguf')) s = s.slice(0, -5);
    var colon = s.lastIndexOf(':');
    if (colon >= 0 && s.slice(colon + 1) === 'latest') s = s.slice(0, colon);
    s = s.replace(/^[\t\p{Zs}]+|[\t\p{Zs}]+$/gu, '');
    return s === '' ? text : s;
}

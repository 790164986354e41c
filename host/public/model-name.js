// The short name of a model, shared by the studio page and the shell's status menu (which runs
// this file on its own, so it stays a classic script with no dependencies).
// The quantisation label is shown beside the name by the callers, never folded into it.
// The shell names ten thousand models at once: plain string steps, and the trimming pattern only
// for a name that starts or ends with a space.
function shortModelName(name, options) {
    var text = String(name == null ? '' : name);
    // The last piece between slashes that is not empty, else the whole text.
    var end = text.length;
    while (end > 0 && text.charCodeAt(end - 1) === 47) end--;
    var s = end === 0 ? text : text.slice(text.lastIndexOf('/', end - 1) + 1, end);
    if (s.toLowerCase().endsWith('.gguf')) s = s.slice(0, -5);
    var colon = s.lastIndexOf(':');
    if (colon >= 0 && s.slice(colon + 1) === 'latest') s = s.slice(0, colon);
    // Every space of that class is one UTF-16 unit, so the ends are looked at unit by unit.
    if (s !== '' && (/[\t\p{Zs}]/u.test(s.charAt(0)) || /[\t\p{Zs}]/u.test(s.charAt(s.length - 1)))) {
        s = s.replace(/^[\t\p{Zs}]+|[\t\p{Zs}]+$/gu, '');
    }
    return s === '' ? text : s;
}

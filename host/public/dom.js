// Building and updating the page's nodes.
export const $ = (id) => document.getElementById(id);
export const el = (tag, props = {}, ...children) => {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
        if (k === 'class') node.className = v;
        else if (k === 'text') node.textContent = v;
        else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
        else if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
};

// Parts are redrawn only when what they show changed: a page at rest, or one hearing the
// same value again, touches nothing.
export const drawn = new Map();
export const fresh = (part, ...inputs) => {
    const key = JSON.stringify(inputs);
    if (drawn.get(part) === key) return false;
    drawn.set(part, key);
    return true;
};
export const setText = (node, text) => {
    if (node.textContent !== text) node.textContent = text;
};
export const setHidden = (node, hidden) => {
    if (node.hidden !== hidden) node.hidden = hidden;
};

// Requests to the host: every one carries the page's session.
export const session = new URLSearchParams(location.search).get('session') || '';

export async function api(method, path, body) {
    const res = await fetch(path, {
        method,
        headers: { 'x-session-token': session, ...(body !== undefined ? { 'content-type': 'application/json' } : {}) },
        body: body !== undefined ? JSON.stringify(body) : undefined,
    });
    return answer(res);
}

// A GET the document sent before the modules ran (index.html), taken once; any later one
// asks again.
export async function earlyGet(path) {
    const sent = window.nimbalEarly && window.nimbalEarly[path];
    if (!sent) return api('GET', path);
    delete window.nimbalEarly[path];
    return answer(await sent);
}

async function answer(res) {
    let json = null;
    try {
        json = await res.json();
    } catch {
        json = null;
    }
    if (!res.ok) {
        // The whole answer goes with the sentence: some refusals ask the user a question.
        const err = new Error((json && json.error) || `The backend answered ${res.status}.`);
        err.answer = json;
        throw err;
    }
    return json;
}

// Reads server-sent events: onEvent(data, name) per event; comments only reach onChunk.
export async function readEvents(res, onEvent, onChunk = () => {}) {
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        onChunk();
        buffer += decoder.decode(value, { stream: true });
        let i;
        while ((i = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, i);
            buffer = buffer.slice(i + 2);
            const lines = block.split('\n');
            const named = lines.find((l) => l.startsWith('event: '));
            const data = lines.filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
            if (data) onEvent(JSON.parse(data), named ? named.slice(7) : 'message');
        }
    }
}

'use strict';
// The studio page. Works inside the desktop shell (window.nimbal present) and in a plain
// browser, where the native features are hidden.
(() => {
    let bootResolve;
    let bootReject;
    window.nimbalBooted = new Promise((resolve, reject) => {
        bootResolve = resolve;
        bootReject = reject;
    });
    window.nimbalBooted.catch(() => {});

    const native = window.nimbal && window.nimbal.native === true ? window.nimbal : null;
    const session = new URLSearchParams(location.search).get('session') || '';
    const $ = (id) => document.getElementById(id);
    const el = (tag, props = {}, ...children) => {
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
    const shortName = (name) => {
        try {
            const s = typeof shortModelName === 'function' ? shortModelName(String(name), {}) : '';
            return typeof s === 'string' && s !== '' ? s : String(name);
        } catch {
            return String(name);
        }
    };
    const hasLabel = (quant) => typeof quant === 'string' && quant !== '' && quant !== 'remote';
    const bytes = (n) => {
        if (!Number.isFinite(n)) return '';
        const units = ['B', 'KB', 'MB', 'GB', 'TB'];
        let i = 0;
        while (n >= 1000 && i < units.length - 1) {
            n /= 1000;
            i++;
        }
        return `${n >= 10 || i === 0 ? Math.round(n) : n.toFixed(1)} ${units[i]}`;
    };

    // Parts are redrawn only when what they show changed: a page at rest, or one hearing the
    // same value again, touches nothing.
    const drawn = new Map();
    const fresh = (part, ...inputs) => {
        const key = JSON.stringify(inputs);
        if (drawn.get(part) === key) return false;
        drawn.set(part, key);
        return true;
    };
    const setText = (node, text) => {
        if (node.textContent !== text) node.textContent = text;
    };
    const setHidden = (node, hidden) => {
        if (node.hidden !== hidden) node.hidden = hidden;
    };

    const MAX_DOC = 256 * 1024;
    const state = {
        tab: 'chat',
        prevTab: 'chat',
        info: { name: 'Nimbal' },
        engine: { status: 'idle' },
        core: { status: 'idle' },
        drafters: null,
        models: [],
        server: null,
        prefs: {},
        page: { theme: 'system', gpuMode: 'auto', sidebar: true, inspector: true },
        chats: [],
        chatId: null,
        pending: [],
        streaming: null,
        lastRun: null,
        revealKey: false,
        recording: false,
        booted: false,
    };

    // ---- native bridge helpers ------------------------------------------------------------

    const marked = new Set();
    function mark(name) {
        if (marked.has(name)) return;
        marked.add(name);
        if (native) native.timing(name, Math.round(performance.now()));
    }

    let reportedStatus = '';
    function reportServer(status) {
        if (!native || !status) return;
        const text = JSON.stringify(status);
        if (text === reportedStatus) return;
        reportedStatus = text;
        native.apiStatusChanged(status).catch(() => {});
    }

    // ---- backend --------------------------------------------------------------------------

    async function api(method, path, body) {
        const res = await fetch(path, {
            method,
            headers: { 'x-session-token': session, ...(body !== undefined ? { 'content-type': 'application/json' } : {}) },
            body: body !== undefined ? JSON.stringify(body) : undefined,
        });
        let json = null;
        try {
            json = await res.json();
        } catch {
            json = null;
        }
        if (!res.ok) throw new Error((json && json.error) || `The backend answered ${res.status}.`);
        return json;
    }

    // Reads server-sent events: onEvent(data, name) per event; comments only reach onChunk.
    async function readEvents(res, onEvent, onChunk = () => {}) {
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

    function toast(text) {
        const t = $('toast');
        t.textContent = text;
        t.hidden = false;
        clearTimeout(toast.timer);
        toast.timer = setTimeout(() => (t.hidden = true), 2600);
    }

    async function copyText(text) {
        try {
            await navigator.clipboard.writeText(text);
        } catch {
            const area = el('textarea', { style: 'position:fixed;opacity:0' });
            area.value = text;
            document.body.append(area);
            area.select();
            document.execCommand('copy');
            area.remove();
        }
        toast('Copied');
    }

    async function savePage(changes) {
        Object.assign(state.page, changes);
        try {
            await api('POST', '/api/page-prefs', changes);
        } catch (err) {
            toast(err.message);
        }
    }

    // ---- theme ----------------------------------------------------------------------------

    const media = matchMedia('(prefers-color-scheme: dark)');
    let reportedTheme = null;
    function resolvedTheme() {
        const t = state.page.theme;
        if (t === 'dark' || t === 'light') return t;
        return media.matches ? 'dark' : 'light';
    }
    function applyTheme() {
        const r = resolvedTheme();
        document.documentElement.dataset.theme = r;
        for (const b of document.querySelectorAll('[data-theme-choice]')) {
            b.setAttribute('aria-checked', String(b.dataset.themeChoice === (state.page.theme || 'system')));
        }
        if (native && r !== reportedTheme) {
            reportedTheme = r;
            native.themeChanged(r);
        }
    }
    media.addEventListener('change', applyTheme);

    // ---- commands -------------------------------------------------------------------------

    const currentChat = () => state.chats.find((c) => c.id === state.chatId) || null;
    const chatExists = () => {
        const c = currentChat();
        return !!c && c.messages.length > 0;
    };
    const lastReply = () => {
        const c = currentChat();
        const m = c && c.messages[c.messages.length - 1];
        return m && m.role === 'assistant' ? m : null;
    };

    const COMMANDS = [
        { id: 'palette', title: 'Command Palette', keys: ['Ctrl+K'], run: openPalette },
        { id: 'new-chat', title: 'New Chat', keys: ['Ctrl+N'], run: newChat },
        { id: 'attach', title: 'Attach Documents', keys: ['Ctrl+D'], run: attach },
        { id: 'focus-input', title: 'Focus Message Box', keys: ['Ctrl+/'], run: focusInput },
        { id: 'load', title: 'Load Model', keys: ['Ctrl+L'], run: loadCommand },
        { id: 'switch-model', title: 'Switch Model', keys: ['Ctrl+P'], run: openSwitcher },
        { id: 'eject', title: 'Eject Model', keys: ['Ctrl+E'], run: eject },
        { id: 'load-options', title: 'Load Options', run: openLoadOptions },
        { id: 'stop', title: 'Stop Generating', run: stopGenerating },
        { id: 'toggle-sidebar', title: 'Toggle Sidebar', keys: ['Ctrl+\\'], run: () => toggleLayout('sidebar') },
        { id: 'toggle-inspector', title: 'Toggle Details', keys: ['Ctrl+Alt+\\'], run: () => toggleLayout('inspector') },
        { id: 'tab:chat', title: 'Chat', keys: ['Ctrl+1'], run: () => showTab('chat') },
        { id: 'tab:models', title: 'Models', keys: ['Ctrl+2'], run: () => showTab('models') },
        { id: 'tab:server', title: 'Server', keys: ['Ctrl+3'], run: () => showTab('server') },
        { id: 'tab:settings', title: 'Settings', keys: ['Ctrl+4', 'Ctrl+,'], run: () => showTab('settings') },
        { id: 'tab:inside', title: 'Inside', keys: ['Ctrl+Shift+I'], run: () => showTab('inside') },
        { id: 'toggle-inside', title: 'Toggle Inside', run: () => showTab(state.tab === 'inside' ? state.prevTab : 'inside') },
        { id: 'settings:server', title: 'Server Settings', run: () => showSettings('settings-server') },
        { id: 'settings:keyboard', title: 'Keyboard Shortcuts', run: () => showSettings('settings-keyboard') },
        { id: 'export-chat', title: 'Export Chat', run: exportChat, when: chatExists },
        { id: 'rename-chat', title: 'Rename Chat', run: openRename, when: chatExists },
        { id: 'delete-chat', title: 'Delete Chat', run: openDelete, when: chatExists },
        { id: 'retry', title: 'Retry Last Reply', run: retry,
          when: () => !!lastReply() && !state.streaming && state.engine.status === 'ready' },
        { id: 'see-inside', title: 'See Inside', run: () => showTab('inside'), when: () => !!lastReply() },
        { id: 'welcome', title: 'Show Welcome', run: showWelcome },
    ];
    const byId = new Map(COMMANDS.map((c) => [c.id, c]));
    const available = (c) => !c.when || c.when();

    function runCommand(id) {
        const c = byId.get(id);
        if (!c || !available(c)) return false;
        try {
            const result = c.run();
            if (result && typeof result.catch === 'function') result.catch((err) => toast(err.message));
        } catch (err) {
            toast(err.message);
        }
        return true;
    }

    window.nimbalUI = {
        run: (id) => runCommand(String(id)),
        get commands() {
            return COMMANDS.filter(available).map((c) => ({ id: c.id }));
        },
        prefs: {
            get gpuMode() {
                return state.page.gpuMode || 'auto';
            },
        },
    };

    function syncCommandButtons() {
        for (const b of document.querySelectorAll('[data-command]')) {
            const c = byId.get(b.dataset.command);
            setHidden(b, !c || !available(c));
        }
    }

    // ---- tabs and layout ------------------------------------------------------------------

    function showTab(name) {
        if (state.tab !== name) state.prevTab = state.tab;
        state.tab = name;
        for (const b of document.querySelectorAll('[role=tab][data-tab]')) {
            b.setAttribute('aria-selected', String(b.dataset.tab === name));
        }
        for (const p of document.querySelectorAll('.pane')) p.hidden = p.dataset.pane !== name;
        $('sidebar').hidden = name !== 'chat';
        if (name === 'inside') renderInside();
        if (name === 'models') {
            renderEngine();
            renderModelGrid();
        }
        if (name === 'server') renderServer();
        if (name === 'settings') renderSettings();
    }

    function showSettings(section) {
        showTab('settings');
        const node = $(section);
        node.scrollIntoView({ block: 'start' });
        const focusable = node.querySelector('input, button, select');
        if (focusable) focusable.focus({ preventScroll: true });
    }

    function toggleLayout(which) {
        savePage({ [which]: !state.page[which] });
        applyLayout();
    }

    function applyLayout() {
        $('layout').classList.toggle('no-sidebar', state.page.sidebar === false);
        $('layout').classList.toggle('no-inspector', state.page.inspector === false);
    }

    // ---- engine and models ----------------------------------------------------------------

    // Why the demo engine answers (no model file, or llama.cpp cannot run here): said once.
    const notesSaid = new Set();
    function sayNoteOnce(note) {
        if (typeof note !== 'string' || note === '' || notesSaid.has(note)) return;
        notesSaid.add(note);
        toast(note);
    }

    // While the event stream is open it alone brings engine news; a reply to an older request
    // could otherwise overwrite a newer event.
    async function refreshEngine() {
        if (live.open) return state.engine;
        const s = await api('GET', '/api/state');
        const snapshot = s && typeof s === 'object' ? s : { status: 'idle' };
        const { drafters, ...rest } = snapshot;
        setEngine(rest, drafters || null);
        return state.engine;
    }

    function setEngine(core, drafters) {
        state.core = core;
        state.drafters = drafters;
        state.engine = drafters ? { ...core, drafters } : core;
        renderEngine();
    }

    function setModels(list) {
        state.models = list && Array.isArray(list.models) ? list.models : [];
        mark('models-listed');
        renderEngine();
        renderModelGrid();
    }

    function modelWhere(m) {
        if (m.backend === 'remote') return 'OpenRouter';
        if (m.backend === 'host') return m.hostName || 'Another computer';
        return 'This computer';
    }

    async function loadModel(id) {
        await api('POST', '/api/load', { id, gpuMode: state.page.gpuMode || 'auto' });
        savePage({ lastModel: id });
        await refreshEngine();
    }

    async function eject() {
        await api('POST', '/api/unload', {});
        await refreshEngine();
    }

    function loadCommand() {
        const last = state.page.lastModel;
        if (last && state.models.some((m) => m.id === last)) return loadModel(last);
        return openSwitcher();
    }

    async function getDrafters(id) {
        await api('POST', '/api/drafters', { id });
        await refreshEngine();
    }

    function draftersText(d, model) {
        const loaded = d && d.loaded;
        if (!loaded) return model ? 'Not used by this engine.' : '';
        if (loaded.engine !== 'quold') return `Runs on ${loaded.engine || 'its own engine'}, which needs no drafters.`;
        const gain = Number.isFinite(loaded.gain) ? ` about ${Math.round(loaded.gain * 100)}% faster` : ' faster';
        const job = d.job || {};
        const received = Number.isFinite(job.received) ? job.received : loaded.received;
        const total = Number.isFinite(job.total) ? job.total : loaded.total;
        switch (loaded.state) {
            case 'missing': return `Drafters make replies${gain}. Download ${bytes(loaded.download)}.`;
            case 'building': return `Getting drafters: ${bytes(received)} of ${bytes(total)}.`;
            case 'queued': return `Getting drafters next, ${job.waiting || 'soon'}.`;
            case 'reload': return `Drafters are ready. Reload the model to make replies${gain}.`;
            case 'unsupported': return 'There are no drafters for this model yet.';
            case 'ready': return `Drafters on: replies come${gain}.`;
            default: return '';
        }
    }

    function draftersControls(d, model) {
        const loaded = d && d.loaded;
        const wrap = el('div');
        wrap.append(el('p', { class: 'row-sub', text: draftersText(d, model) }));
        if (!loaded || loaded.engine !== 'quold') return wrap;
        if (loaded.state === 'building') {
            const job = d.job || {};
            const total = job.total || loaded.total || 1;
            const bar = el('div', { class: 'progress' }, el('div', { style: `width:${Math.min(100, ((job.received || loaded.received || 0) / total) * 100)}%` }));
            wrap.append(bar);
        } else if (loaded.state === 'missing') {
            wrap.append(el('button', { class: 'ghost', text: 'Get drafters', onclick: () => getDrafters(model.id).catch((e) => toast(e.message)) }));
        } else if (loaded.state === 'reload') {
            wrap.append(el('button', { class: 'ghost', text: 'Reload model', onclick: () => loadModel(model.id).catch((e) => toast(e.message)) }));
        }
        return wrap;
    }

    function renderEngine() {
        sayNoteOnce(state.engine.note);
        const s = state.engine;
        const m = s.model;
        const dot = $('pill-dot');
        const dotClass = 'dot ' + (s.generating ? 'generating' : s.status);
        if (dot.className !== dotClass) dot.className = dotClass;
        setText($('pill-name'), !m ? 'No model'
            : s.status === 'loading' ? `${shortName(m.name || m.id)} · ${Math.round(s.percent || 0)}%`
            : shortName(m.name || m.id));
        setText($('pill-quant'), m && hasLabel(m.quant) ? m.quant : '');
        const tip = s.status === 'error' ? s.message || 'The model failed to load' : 'Switch model';
        if ($('model-pill').title !== tip) $('model-pill').title = tip;

        renderEngineCard();
        renderInspector();
        syncComposer();
        syncCommandButtons();
        const chat = currentChat();
        if (!state.streaming && (!chat || chat.messages.length === 0) && emptyText() !== drawnEmpty) renderChat();
        if (state.tab === 'models') renderModelGrid();
        if (state.tab === 'inside') renderInside();
    }

    // The card is rebuilt when the model or its state changes; loading progress moves its bar
    // and drafter progress redraws only the drafters' own block.
    function renderEngineCard() {
        const s = state.engine;
        const m = s.model;
        const card = $('engine-card');
        if (fresh('engine-card', s.status, s.generating, m, s.message, s.gpuMode)) {
            drawn.delete('engine-drafters');
            card.replaceChildren();
            const box = el('div', { class: 'card' });
            const name = m ? shortName(m.name || m.id) : '';
            let title;
            if (s.status === 'loading') title = `Loading ${name}…`;
            else if (s.status === 'ready') title = s.generating ? `${name} is writing` : `${name} is ready`;
            else if (s.status === 'error') title = m ? `${name} could not load` : 'The engine stopped';
            else title = 'No model loaded';
            const row = el('div', { class: 'row' }, el('div', {},
                el('div', { class: 'row-title', text: title }),
                el('div', { class: 'row-sub', text: s.status === 'error' ? s.message || '' :
                    m ? `${modelWhere(m)}${hasLabel(m.quant) ? ' · ' + m.quant : ''}${s.gpuMode ? ' · GPU ' + s.gpuMode : ''}` :
                    'Pick a model below, or press Load on one you used before.' })));
            const actions = el('div', { class: 'button-row' });
            if (m && (s.status === 'ready' || s.status === 'loading')) actions.append(el('button', { class: 'ghost', text: 'Eject', onclick: () => eject().catch((e) => toast(e.message)) }));
            if (m && s.status === 'error') actions.append(el('button', { class: 'ghost', text: 'Try again', onclick: () => loadModel(m.id).catch((e) => toast(e.message)) }));
            row.append(actions);
            box.append(row);
            if (s.status === 'loading') box.append(el('div', { class: 'progress', id: 'load-progress' }, el('div')));
            box.append(el('div', { id: 'engine-drafters' }));
            card.append(box);
        }
        const bar = $('load-progress');
        if (bar) {
            const width = `${Math.max(0, Math.min(100, s.percent || 0))}%`;
            if (bar.firstChild.style.width !== width) bar.firstChild.style.width = width;
        }
        const slot = $('engine-drafters');
        const shown = m && s.status === 'ready' ? s.drafters || null : undefined;
        if (slot && fresh('engine-drafters', shown, m && m.id)) {
            slot.replaceChildren();
            if (shown !== undefined) slot.append(draftersControls(s.drafters, m));
        }
    }

    function renderModelGrid() {
        const filter = $('model-filter').value.trim().toLowerCase();
        const grid = $('model-grid');
        const current = state.engine.model && state.engine.model.id;
        if (!fresh('model-grid', state.models, filter, current, state.engine.status)) return;
        grid.replaceChildren();
        for (const m of state.models) {
            const hay = `${m.name || ''} ${m.id} ${m.quant || ''} ${modelWhere(m)}`.toLowerCase();
            if (filter && !hay.includes(filter)) continue;
            const isCurrent = m.id === current && state.engine.status !== 'idle';
            const tags = el('div', { class: 'model-sub' },
                hasLabel(m.quant) ? el('span', { class: 'tag', text: m.quant }) : null,
                el('span', { class: 'tag', text: modelWhere(m) }),
                m.size ? el('span', { text: bytes(m.size) }) : null,
                m.needsKey ? el('span', { class: 'tag', text: 'Needs key' }) : null);
            const button = isCurrent && state.engine.status !== 'error'
                ? el('button', { class: 'ghost', text: 'Eject', onclick: () => eject().catch((e) => toast(e.message)) })
                : el('button', { class: 'primary', text: 'Load', onclick: () => loadModel(m.id).catch((e) => toast(e.message)) });
            grid.append(el('article', { class: 'model' + (isCurrent ? ' current' : '') },
                el('div', { class: 'model-name', text: shortName(m.name || m.id) }),
                el('div', { class: 'row-sub', text: m.name && m.name !== m.id ? m.id : '' }),
                tags,
                el('div', { class: 'button-row' }, button)));
        }
        if (!grid.children.length) grid.append(el('p', { class: 'row-sub', text: 'No model matches.' }));
    }

    function renderInspector() {
        const s = state.engine;
        const m = s.model;
        const facts = (target, pairs) => {
            if (!fresh(target, pairs)) return;
            const dl = $(target);
            dl.replaceChildren();
            for (const [k, v] of pairs) if (v !== undefined && v !== '') dl.append(el('dt', { text: k }), el('dd', { text: String(v) }));
        };
        facts('inspector-model', m ? [
            ['Name', shortName(m.name || m.id)],
            ['Id', m.id],
            ['Quant', hasLabel(m.quant) ? m.quant : undefined],
            ['Runs on', modelWhere(m)],
            ['State', s.status + (s.generating ? ', writing' : '')],
            ['GPU', s.gpuMode],
        ] : [['State', 'No model loaded']]);
        setText($('inspector-drafters'), m && s.status === 'ready' ? draftersText(s.drafters, m) : '—');
        const c = currentChat();
        const replies = c ? c.messages.filter((x) => x.role === 'assistant') : [];
        facts('inspector-chat', [
            ['Messages', c ? c.messages.length : 0],
            ['Tokens out', replies.reduce((n, r) => n + ((r.stats && r.stats.tokens) || 0), 0)],
            ['Documents', c ? c.messages.reduce((n, x) => n + ((x.documents && x.documents.length) || 0), 0) : 0],
        ]);
    }

    // ---- chat -----------------------------------------------------------------------------

    function newId() {
        if (crypto.randomUUID) return crypto.randomUUID();
        return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
    }

    function newChat() {
        showTab('chat');
        const c = currentChat();
        if (!c || c.messages.length > 0) {
            const chat = { id: newId(), title: 'New chat', created: Date.now(), updated: Date.now(), messages: [] };
            state.chats.unshift(chat);
            state.chatId = chat.id;
        }
        state.pending = [];
        renderChat();
        focusInput();
    }

    function focusInput() {
        showTab('chat');
        $('input').focus();
    }

    function selectChat(id) {
        if (state.streaming) return;
        state.chatId = id;
        state.pending = [];
        renderChat();
        showTab('chat');
    }

    async function persist(chat) {
        if (!chat || chat.messages.length === 0) return;
        try {
            await api('PUT', `/api/chats/${chat.id}`, chat);
        } catch (err) {
            toast('The chat was not saved: ' + err.message);
        }
    }

    function renderChatList() {
        const list = $('chat-list');
        list.replaceChildren();
        for (const c of state.chats) {
            if (c.messages.length === 0 && c.id !== state.chatId) continue;
            list.append(el('li', {}, el('button', {
                'aria-current': String(c.id === state.chatId), text: c.title || 'New chat', title: c.title,
                onclick: () => selectChat(c.id),
            })));
        }
    }

    function messageNode(m) {
        const node = el('div', { class: `msg ${m.role}${m.error ? ' error' : ''}` });
        if (m.documents && m.documents.length) {
            node.append(el('div', { class: 'docs' }, ...m.documents.map((d) => el('span', { class: 'chip', title: d.path || d.name }, el('span', { text: d.name })))));
        }
        node.append(document.createTextNode(m.content || ''));
        if (m.role === 'assistant') {
            const bits = [];
            if (m.error) bits.push(m.error);
            if (m.stats) {
                if (m.stats.stopped) bits.push('Stopped');
                if (m.stats.tokens) bits.push(`${m.stats.tokens} tokens`);
                if (m.stats.tokens && m.stats.ms) bits.push(`${(m.stats.tokens / (m.stats.ms / 1000)).toFixed(1)} tok/s`);
            }
            if (m.model) bits.push(shortName(m.modelName || m.model));
            if (bits.length) node.append(el('span', { class: 'meta', text: bits.join(' · ') }));
        }
        return node;
    }

    const emptyText = () => (state.engine.status === 'ready'
        ? `${shortName(state.engine.model.name || state.engine.model.id)} is ready.${state.engine.demo ? ' Replies come from the demo engine.' : ''}`
        : 'Load a model first: press the model button at the top right, or open the Models tab.');
    let drawnEmpty = null;

    function renderChat() {
        const c = currentChat();
        setText($('chat-title'), c && c.messages.length ? c.title : 'New chat');
        const box = $('messages');
        box.replaceChildren();
        if (!c || c.messages.length === 0) {
            drawnEmpty = emptyText();
            box.append(el('div', { class: 'empty' }, el('h2', { text: 'Ask anything' }), el('p', { text: drawnEmpty })));
        } else {
            drawnEmpty = null;
            for (const m of c.messages) box.append(messageNode(m));
        }
        box.scrollTop = box.scrollHeight;
        renderChatList();
        renderAttachments();
        renderInspector();
        syncComposer();
        syncCommandButtons();
    }

    function syncComposer() {
        const send = $('send');
        setText(send, state.streaming ? 'Stop' : 'Send');
        send.classList.toggle('danger', !!state.streaming);
        const ready = state.engine.status === 'ready';
        const notice = $('chat-notice');
        if (!ready && !state.streaming && state.noticeWanted) {
            const text = state.engine.status === 'loading' ? 'The model is still loading.' : 'Load a model to chat.';
            setHidden(notice, false);
            if (fresh('chat-notice', text)) {
                notice.replaceChildren(el('span', { text }), el('button', { class: 'ghost', text: 'Choose model', onclick: openSwitcher }));
            }
        } else if (!notice.hidden) {
            notice.hidden = true;
            drawn.delete('chat-notice');
        }
        if (ready) state.noticeWanted = false;
    }

    function renderAttachments() {
        const box = $('attachments');
        box.replaceChildren();
        state.pending.forEach((d, i) => {
            box.append(el('span', { class: 'chip' + (d.error ? ' bad' : ''), title: d.error ? `${d.name}: ${d.error}` : d.path || d.name },
                el('span', { text: d.name + (d.truncated ? ' (first 256 KB)' : '') }),
                el('button', { type: 'button', 'aria-label': `Remove ${d.name}`, text: '×', onclick: () => {
                    state.pending.splice(i, 1);
                    renderAttachments();
                } })));
        });
    }

    async function send(text) {
        if (state.streaming) return;
        const docs = state.pending.filter((d) => !d.error);
        if (!text.trim() && docs.length === 0) return;
        if (state.engine.status !== 'ready') {
            state.noticeWanted = true;
            syncComposer();
            return;
        }
        let chat = currentChat();
        if (!chat) {
            newChat();
            chat = currentChat();
        }
        const message = { role: 'user', content: text };
        if (docs.length) message.documents = docs.map(({ name, path, text: body }) => ({ name, path, text: body }));
        chat.messages.push(message);
        if (chat.title === 'New chat') {
            const first = (text.trim() || docs[0].name).replace(/\s+/g, ' ');
            chat.title = first.length > 48 ? first.slice(0, 47) + '…' : first;
        }
        state.pending = [];
        $('input').value = '';
        autosize();
        await stream(chat);
    }

    async function stream(chat) {
        const model = state.engine.model;
        const reply = { role: 'assistant', content: '', model: model.id, modelName: model.name };
        const history = chat.messages.map(({ role, content, documents }) => ({ role, content, documents }));
        chat.messages.push(reply);
        chat.updated = Date.now();
        const ctl = new AbortController();
        state.streaming = { ctl, chatId: chat.id };
        renderChat();
        const node = $('messages').lastElementChild;
        node.classList.add('streaming');
        const text = document.createTextNode('');
        node.replaceChildren(text);
        const run = { chatId: chat.id, model: model.name || model.id, started: performance.now(), tokens: [], stopped: false };
        // Tokens reach the screen once per frame however fast they come, and the reply follows
        // the bottom only when the reader was there.
        let frame = 0;
        const paint = () => {
            frame = 0;
            const box = $('messages');
            const follow = box.scrollHeight - box.scrollTop - box.clientHeight < 120;
            text.data = reply.content;
            if (follow) box.scrollTop = box.scrollHeight;
        };
        state.lastRun = run;
        try {
            const res = await fetch('/api/chat', {
                method: 'POST',
                headers: { 'x-session-token': session, 'content-type': 'application/json' },
                body: JSON.stringify({ messages: history }),
                signal: ctl.signal,
            });
            if (!res.ok) {
                const j = await res.json().catch(() => ({}));
                throw new Error(j.error || 'The reply failed.');
            }
            await readEvents(res, (ev) => {
                if (typeof ev.token === 'string') {
                    const at = performance.now();
                    if (!run.tokens.length) mark('first-token');
                    run.tokens.push({ text: ev.token, at });
                    reply.content += ev.token;
                    if (!frame) frame = requestAnimationFrame(paint);
                } else if (ev.done) {
                    reply.stats = { tokens: ev.tokens, ms: ev.ms, stopped: !!ev.stopped };
                    run.stopped = !!ev.stopped;
                } else if (ev.error) {
                    reply.error = ev.error;
                }
            });
        } catch (err) {
            if (err.name === 'AbortError') {
                run.stopped = true;
                reply.stats = { tokens: run.tokens.length, ms: performance.now() - run.started, stopped: true };
            } else {
                reply.error = err.message;
            }
        } finally {
            cancelAnimationFrame(frame);
            run.ended = performance.now();
            reply.content = reply.content.trimStart();
            state.streaming = null;
            renderChat();
            persist(chat);
            refreshEngine().catch(() => {});
            if (state.tab === 'inside') renderInside();
        }
    }

    function stopGenerating() {
        if (state.streaming) state.streaming.ctl.abort();
        else if (state.engine.generating) api('POST', '/api/stop', {}).catch((e) => toast(e.message));
    }

    function retry() {
        const chat = currentChat();
        if (!chat || !lastReply() || state.streaming) return;
        chat.messages.pop();
        stream(chat).catch((e) => toast(e.message));
    }

    function exportChat() {
        const chat = currentChat();
        if (!chat) return undefined;
        const lines = [`# ${chat.title}`, ''];
        for (const m of chat.messages) {
            lines.push(m.role === 'user' ? '**You**' : `**${shortName(m.modelName || m.model || 'Model')}**`, '');
            if (m.documents) for (const d of m.documents) lines.push(`> Attached: ${d.name}`, '');
            lines.push(m.content || m.error || '', '');
        }
        const text = lines.join('\n');
        const name = (chat.title.replace(/[\\/:*?"<>|\u0000-\u001f]+/g, ' ').trim() || 'chat') + '.md';
        if (native) {
            return native.saveText(name, text, 'md').then((r) => {
                if (r && r.saved) toast(`Saved ${r.name}`);
            });
        }
        const a = el('a', { href: URL.createObjectURL(new Blob([text], { type: 'text/markdown' })), download: name });
        document.body.append(a);
        a.click();
        setTimeout(() => {
            URL.revokeObjectURL(a.href);
            a.remove();
        }, 1000);
        return undefined;
    }

    function openRename() {
        const chat = currentChat();
        $('rename-input').value = chat.title;
        $('rename').showModal();
        $('rename-input').select();
    }

    function doRename() {
        const chat = currentChat();
        const title = $('rename-input').value.trim();
        if (chat && title) {
            chat.title = title;
            chat.updated = Date.now();
            persist(chat);
            renderChat();
        }
        $('rename').close();
    }

    function openDelete() {
        $('delete-name').textContent = currentChat().title;
        $('confirm-delete').showModal();
    }

    async function doDelete() {
        const chat = currentChat();
        $('confirm-delete').close();
        if (!chat) return;
        if (state.streaming && state.streaming.chatId === chat.id) state.streaming.ctl.abort();
        state.chats = state.chats.filter((c) => c.id !== chat.id);
        state.chatId = state.chats.length ? state.chats[0].id : null;
        try {
            await api('DELETE', `/api/chats/${chat.id}`);
        } catch (err) {
            toast(err.message);
        }
        renderChat();
    }

    // ---- documents ------------------------------------------------------------------------

    async function fileToDoc(file, path) {
        const doc = { name: file.name, path: path || undefined, size: file.size };
        try {
            const buffer = await file.slice(0, MAX_DOC).arrayBuffer();
            const view = new Uint8Array(buffer);
            if (view.includes(0)) throw new Error('not a text file');
            doc.text = new TextDecoder().decode(view);
            doc.truncated = file.size > MAX_DOC;
        } catch (err) {
            doc.error = err.message;
        }
        return doc;
    }

    async function attach() {
        showTab('chat');
        if (!native) {
            $('file-input').click();
            return;
        }
        const paths = await native.pickFiles();
        if (!paths.length) return;
        const { documents } = await api('POST', '/api/documents', { paths });
        state.pending.push(...documents);
        renderAttachments();
        focusInput();
    }

    function wireDrops() {
        const pane = $('pane-chat');
        const veil = $('drop-veil');
        const hasFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
        let depth = 0;
        pane.addEventListener('dragenter', (e) => {
            if (!hasFiles(e)) return;
            depth++;
            veil.classList.add('on');
        });
        pane.addEventListener('dragleave', () => {
            depth = Math.max(0, depth - 1);
            if (!depth) veil.classList.remove('on');
        });
        pane.addEventListener('drop', async (e) => {
            depth = 0;
            veil.classList.remove('on');
            if (!hasFiles(e)) return;
            e.preventDefault();
            const files = Array.from(e.dataTransfer.files);
            // Paths are handed out once per drop, so take them before anything awaits.
            const paths = files.map((f) => (native ? native.pathForFile(f) : null));
            for (let i = 0; i < files.length; i++) state.pending.push(await fileToDoc(files[i], paths[i]));
            renderAttachments();
            focusInput();
        });
        // A file dropped anywhere else must not navigate the page away.
        document.addEventListener('dragover', (e) => e.preventDefault());
        document.addEventListener('drop', (e) => e.preventDefault());
        $('file-input').addEventListener('change', async (e) => {
            for (const f of Array.from(e.target.files)) state.pending.push(await fileToDoc(f, null));
            e.target.value = '';
            renderAttachments();
            focusInput();
        });
    }

    // ---- server ---------------------------------------------------------------------------

    function setServer(s) {
        state.server = s;
        reportServer(s);
        renderServer();
    }

    async function toggleServer(on) {
        try {
            setServer(await api('POST', '/api/openai', { enabled: on }));
        } catch (err) {
            toast(err.message);
            // The switch moved on its own; draw it again from the last known status.
            drawn.delete('server');
            renderServer();
        }
    }

    function exampleRequest(s, reveal) {
        const key = reveal ? s.localKey : '$NIMBAL_KEY';
        const model = (state.engine.model && state.engine.model.id) || 'local-model';
        return `curl ${s.url || 'http://127.0.0.1:PORT/v1'}/chat/completions \\\n` +
            `  -H "Authorization: Bearer ${key}" \\\n` +
            '  -H "Content-Type: application/json" \\\n' +
            `  -d '{"model": "${model}", "messages": [{"role": "user", "content": "Hello"}], "stream": true}'`;
    }

    function serverLine(s) {
        if (!s) return 'Unknown';
        if (s.listening) return `On · ${s.url} · ${s.requests || 0} request${s.requests === 1 ? '' : 's'}`;
        if (s.error) return s.error;
        return s.enabled ? 'Starting…' : 'Off';
    }

    function renderServer() {
        const s = state.server;
        if (!fresh('server', s, state.revealKey)) return;
        const on = !!(s && (s.enabled !== undefined ? s.enabled : s.listening));
        for (const id of ['server-toggle', 'settings-server-toggle']) $(id).checked = on;
        $('server-line').textContent = serverLine(s);
        $('settings-server-line').textContent = serverLine(s);
        $('server-error').hidden = !(s && s.error);
        $('server-error').textContent = (s && s.error) || '';
        const dl = $('server-facts');
        dl.replaceChildren();
        if (s && s.listening) {
            const key = state.revealKey ? s.localKey : '•'.repeat(Math.min(24, (s.localKey || '').length));
            for (const [k, v] of [['Address', s.url], ['Port', s.port], ['Requests', s.requests || 0], ['Key', key]]) {
                dl.append(el('dt', { text: k }), el('dd', { text: String(v) }));
            }
        }
        $('server-example-card').hidden = !(s && s.listening);
        if (s && s.listening) $('server-example').textContent = exampleRequest(s, state.revealKey);
        $('reveal-key').textContent = state.revealKey ? 'Hide key' : 'Show key';
    }

    // ---- settings -------------------------------------------------------------------------

    const LOGIN_TEXT = {
        on: 'Starts when you log in.',
        off: 'Start it yourself when you need it.',
        needsApproval: 'Waiting for your approval in the desktop settings.',
        unavailable: 'Available once the app is installed.',
    };

    async function loadPrefs() {
        if (!native) return;
        const p = await native.prefs();
        state.prefs = p && typeof p === 'object' ? p : {};
        renderSettings();
    }

    function renderSettings() {
        for (const input of document.querySelectorAll('[data-pref]')) input.checked = state.prefs[input.dataset.pref] === true;
        $('login-state').textContent = LOGIN_TEXT[state.prefs.openAtLoginState] || '';
        if (!state.recording) $('hotkey-record').textContent = state.prefs.hotkey || 'Record shortcut';
        $('hotkey-clear').hidden = !state.prefs.hotkey;
        $('gpu-mode').value = state.page.gpuMode || 'auto';
        applyTheme();
        renderServer();
        const table = $('shortcut-table');
        table.replaceChildren();
        for (const c of COMMANDS) {
            if (!c.keys) continue;
            table.append(el('tr', {}, el('td', { text: c.title }), el('td', { text: c.keys.join('  ') })));
        }
    }

    async function setPref(name, value, errorTarget) {
        const target = $(errorTarget);
        try {
            const r = await native.setPref(name, value);
            if (r && r.prefs && typeof r.prefs === 'object') state.prefs = r.prefs;
            target.hidden = !(r && r.error);
            target.textContent = (r && r.error) || '';
        } catch (err) {
            target.hidden = false;
            target.textContent = err.message;
        }
        renderSettings();
    }

    const MODIFIER_CODES = /^(Shift|Control|Alt|Meta|OS|Super|Hyper)(Left|Right)?$|^(CapsLock|NumLock|Fn)$/;

    function startRecording() {
        state.recording = true;
        const b = $('hotkey-record');
        b.classList.add('recording');
        b.textContent = 'Type a shortcut…';
    }

    function stopRecording() {
        state.recording = false;
        $('hotkey-record').classList.remove('recording');
        renderSettings();
    }

    function recordKey(e) {
        if (!state.recording) return false;
        e.preventDefault();
        e.stopPropagation();
        const mods = e.metaKey || e.altKey || e.ctrlKey || e.shiftKey;
        if (e.code === 'Escape' && !mods) {
            stopRecording();
            return true;
        }
        if ((e.code === 'Backspace' || e.code === 'Delete') && !mods) {
            stopRecording();
            setPref('hotkey', null, 'hotkey-error');
            return true;
        }
        if (MODIFIER_CODES.test(e.code) || !e.code) {
            const held = [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift', e.metaKey && 'Super'].filter(Boolean);
            $('hotkey-record').textContent = held.length ? held.join('+') + '+…' : 'Type a shortcut…';
            return true;
        }
        stopRecording();
        setPref('hotkey', { code: e.code, meta: e.metaKey, alt: e.altKey, ctrl: e.ctrlKey, shift: e.shiftKey }, 'hotkey-error');
        return true;
    }

    // ---- inside ---------------------------------------------------------------------------

    function renderInside() {
        setText($('inside-state'), JSON.stringify(state.engine, null, 2));
        const run = state.lastRun;
        const dl = $('inside-stats');
        dl.replaceChildren();
        const tokensBox = $('inside-tokens');
        if (!run) {
            dl.append(el('dt', { text: 'Replies' }), el('dd', { text: 'None yet' }));
            return;
        }
        const first = run.tokens.length ? run.tokens[0].at - run.started : undefined;
        const end = run.ended || performance.now();
        const writing = run.tokens.length > 1 ? (run.tokens[run.tokens.length - 1].at - run.tokens[0].at) / 1000 : 0;
        const pairs = [
            ['Model', shortName(run.model)],
            ['Tokens', run.tokens.length],
            ['First token', first !== undefined ? `${Math.round(first)} ms` : '—'],
            ['Total', `${((end - run.started) / 1000).toFixed(2)} s`],
            ['Speed', writing > 0 ? `${((run.tokens.length - 1) / writing).toFixed(1)} tok/s` : '—'],
            ['Ended', run.ended ? (run.stopped ? 'Stopped' : 'Finished') : 'Writing…'],
        ];
        for (const [k, v] of pairs) dl.append(el('dt', { text: k }), el('dd', { text: String(v) }));
        tokensBox.replaceChildren();
        let prev = run.started;
        const gaps = run.tokens.map((t) => {
            const gap = t.at - prev;
            prev = t.at;
            return gap;
        });
        const max = Math.max(1, ...gaps);
        run.tokens.slice(0, 600).forEach((t, i) => {
            tokensBox.append(el('span', { class: 'tok', style: `--heat:${(gaps[i] / max).toFixed(2)}`, title: `${Math.round(gaps[i])} ms`, text: t.text }));
        });
    }

    // ---- sheets ---------------------------------------------------------------------------

    function listSheet({ dialog, filter, list, items, onPick }) {
        let selected = 0;
        let shown = [];
        const render = () => {
            const q = filter.value.trim().toLowerCase();
            shown = items().filter((it) => !q || it.search.includes(q));
            selected = Math.min(selected, Math.max(0, shown.length - 1));
            list.replaceChildren(...shown.map((it, i) => el('li', {
                'aria-selected': String(i === selected), class: it.disabled ? 'disabled' : '', title: it.tip || '',
                onclick: () => pick(i),
            }, el('span', { text: it.title }), el('span', { class: 'hint', text: it.hint || '' }))));
        };
        const pick = (i) => {
            const it = shown[i];
            if (!it || it.disabled) return;
            dialog.close();
            onPick(it);
        };
        filter.addEventListener('input', () => {
            selected = 0;
            render();
        });
        filter.addEventListener('keydown', (e) => {
            if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                e.preventDefault();
                selected = (selected + (e.key === 'ArrowDown' ? 1 : -1) + shown.length) % Math.max(1, shown.length);
                render();
            } else if (e.key === 'Enter') {
                e.preventDefault();
                pick(selected);
            }
        });
        return () => {
            filter.value = '';
            selected = 0;
            render();
            if (!dialog.open) dialog.showModal();
            filter.focus();
        };
    }

    let openPaletteSheet;
    let openSwitcherSheet;
    function openPalette() {
        openPaletteSheet();
    }
    function openSwitcher() {
        openSwitcherSheet();
    }

    function openLoadOptions() {
        const select = $('load-model');
        select.replaceChildren(...state.models.map((m) => el('option', { value: m.id, text: `${shortName(m.name || m.id)}${hasLabel(m.quant) ? ' · ' + m.quant : ''} — ${modelWhere(m)}` })));
        const current = (state.engine.model && state.engine.model.id) || state.page.lastModel;
        if (current) select.value = current;
        $('load-gpu').value = state.page.gpuMode || 'auto';
        $('load-options').showModal();
    }

    let welcomeStep = 0;
    let welcomeOpen = false;
    function showWelcome() {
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
        applyTheme();
    }

    // ---- live updates ---------------------------------------------------------------------

    // The host pushes the engine state, drafters, server status and model list over one event
    // stream whenever they change, so the page never polls. A dropped stream is opened again
    // with growing pauses, and the title bar says so meanwhile.
    const BACKOFF_MS = [500, 1000, 2000, 4000, 8000, 15000];
    const live = { open: false, ctl: null, retry: null, watchdog: null, heartbeatMs: 30000, failures: 0, refused: false };
    let openedResolve;
    let openedReject;
    live.opened = new Promise((resolve, reject) => {
        openedResolve = resolve;
        openedReject = reject;
    });
    live.opened.catch(() => {});

    function showLink(open) {
        live.open = open;
        setHidden($('link-state'), open);
    }

    // A stream that stays silent past two heartbeats is dead even if no error says so.
    function armWatchdog(ctl) {
        clearTimeout(live.watchdog);
        live.watchdog = setTimeout(() => ctl.abort(), live.heartbeatMs * 2 + 5000);
    }

    function onLiveEvent(data, name) {
        if (name === 'hello') {
            if (Number.isFinite(data.heartbeatMs) && data.heartbeatMs > 0) live.heartbeatMs = data.heartbeatMs;
        } else if (name === 'engine') {
            setEngine(data && typeof data === 'object' ? data : { status: 'idle' }, state.drafters);
        } else if (name === 'drafters') {
            setEngine(state.core, data || null);
        } else if (name === 'server') {
            setServer(data);
        } else if (name === 'models') {
            setModels(data);
            // The opening values end with the model list.
            if (!live.open) {
                live.failures = 0;
                showLink(true);
                openedResolve();
            }
        }
    }

    function connectEvents() {
        clearTimeout(live.retry);
        live.retry = null;
        if (live.ctl) live.ctl.abort();
        const ctl = new AbortController();
        live.ctl = ctl;
        armWatchdog(ctl);
        fetch('/api/events', { headers: { 'x-session-token': session }, cache: 'no-store', signal: ctl.signal })
            .then(async (res) => {
                if (res.status === 401) {
                    live.refused = true;
                    const j = await res.json().catch(() => ({}));
                    throw new Error(j.error || 'The backend refused this page.');
                }
                if (!res.ok) throw new Error(`The backend answered ${res.status}.`);
                await readEvents(res, onLiveEvent, () => armWatchdog(ctl));
            })
            .catch((err) => {
                if (live.refused) openedReject(err);
            })
            .finally(() => {
                if (live.ctl !== ctl) return;
                clearTimeout(live.watchdog);
                live.ctl = null;
                showLink(false);
                if (live.refused) return;
                const pause = BACKOFF_MS[Math.min(live.failures, BACKOFF_MS.length - 1)];
                live.failures++;
                live.retry = setTimeout(connectEvents, pause);
            });
    }

    // ---- keyboard (plain browser; inside the shell the menus own the shortcuts) -----------

    function comboOf(e) {
        const parts = [];
        if (e.ctrlKey || e.metaKey) parts.push('Ctrl');
        if (e.altKey) parts.push('Alt');
        if (e.shiftKey) parts.push('Shift');
        const key = e.code === 'Backslash' ? '\\' : e.key.length === 1 ? e.key.toUpperCase() : e.key;
        parts.push(key);
        return parts.join('+');
    }
    const SHORTCUTS = new Map();
    for (const c of COMMANDS) for (const k of c.keys || []) SHORTCUTS.set(k.toUpperCase(), c.id);

    function onKey(e) {
        if (recordKey(e)) return;
        if (native || !(e.ctrlKey || e.metaKey)) return;
        const id = SHORTCUTS.get(comboOf(e).toUpperCase());
        if (id && runCommand(id)) e.preventDefault();
    }

    // ---- wiring ---------------------------------------------------------------------------

    function autosize() {
        const t = $('input');
        t.style.height = 'auto';
        t.style.height = Math.min(200, t.scrollHeight) + 'px';
    }

    function wire() {
        if (native) document.body.classList.add('has-native');
        for (const b of document.querySelectorAll('[role=tab][data-tab]')) b.addEventListener('click', () => showTab(b.dataset.tab));
        for (const b of document.querySelectorAll('[data-command]')) b.addEventListener('click', () => runCommand(b.dataset.command));
        for (const b of document.querySelectorAll('[data-close]')) b.addEventListener('click', () => b.closest('dialog').close());
        for (const b of document.querySelectorAll('[data-theme-choice]')) {
            b.addEventListener('click', () => {
                savePage({ theme: b.dataset.themeChoice });
                applyTheme();
            });
        }
        $('new-chat').addEventListener('click', newChat);
        $('model-pill').addEventListener('click', openSwitcher);
        $('attach').addEventListener('click', () => runCommand('attach'));
        $('composer').addEventListener('submit', (e) => {
            e.preventDefault();
            if (state.streaming) stopGenerating();
            else send($('input').value).catch((err) => toast(err.message));
        });
        $('input').addEventListener('keydown', (e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
                e.preventDefault();
                $('composer').requestSubmit();
            }
        });
        $('input').addEventListener('input', autosize);
        $('model-filter').addEventListener('input', renderModelGrid);
        $('server-toggle').addEventListener('change', (e) => toggleServer(e.target.checked));
        $('settings-server-toggle').addEventListener('change', (e) => toggleServer(e.target.checked));
        $('copy-url').addEventListener('click', () => state.server && copyText(state.server.url));
        $('copy-example').addEventListener('click', () => state.server && copyText(exampleRequest(state.server, true)));
        $('reveal-key').addEventListener('click', () => {
            state.revealKey = !state.revealKey;
            renderServer();
        });
        for (const input of document.querySelectorAll('[data-pref]')) {
            input.addEventListener('change', () => setPref(input.dataset.pref, input.checked, 'prefs-error'));
        }
        $('check-updates').addEventListener('click', async () => {
            try {
                const r = await native.checkForUpdates();
                $('update-line').textContent = (r && r.message) || 'Checking.';
            } catch (err) {
                $('update-line').textContent = err.message;
            }
        });
        $('hotkey-record').addEventListener('click', () => (state.recording ? stopRecording() : startRecording()));
        $('hotkey-record').addEventListener('blur', () => state.recording && stopRecording());
        $('hotkey-clear').addEventListener('click', () => setPref('hotkey', null, 'hotkey-error'));
        $('gpu-mode').addEventListener('change', (e) => savePage({ gpuMode: e.target.value }));
        $('rename-go').addEventListener('click', doRename);
        $('rename-input').addEventListener('keydown', (e) => {
            if (e.key === 'Enter') {
                e.preventDefault();
                doRename();
            }
        });
        $('delete-go').addEventListener('click', () => doDelete());
        $('load-go').addEventListener('click', () => {
            const id = $('load-model').value;
            savePage({ gpuMode: $('load-gpu').value });
            $('load-options').close();
            if (id) loadModel(id).catch((e) => toast(e.message));
        });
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
        window.addEventListener('keydown', onKey, true);
        // A page brought back into view does not wait out a long pause before reconnecting.
        document.addEventListener('visibilitychange', () => {
            if (!document.hidden && live.retry) {
                live.failures = 0;
                connectEvents();
            }
        });

        openPaletteSheet = listSheet({
            dialog: $('palette'), filter: $('palette-filter'), list: $('palette-list'),
            items: () => COMMANDS.filter((c) => c.id !== 'palette' && available(c)).map((c) => ({
                id: c.id, title: c.title, hint: (c.keys || [])[0] || '', search: `${c.title} ${c.id}`.toLowerCase(),
            })),
            onPick: (it) => runCommand(it.id),
        });
        openSwitcherSheet = listSheet({
            dialog: $('switcher'), filter: $('switcher-filter'), list: $('switcher-list'),
            items: () => state.models.map((m) => ({
                id: m.id,
                title: shortName(m.name || m.id) + (hasLabel(m.quant) ? ` · ${m.quant}` : ''),
                hint: m.needsKey ? 'Needs key' : modelWhere(m),
                disabled: !!m.needsKey,
                tip: m.needsKey ? 'Add an OpenRouter key to use this model' : m.id,
                search: `${m.name || ''} ${m.id} ${modelWhere(m)}`.toLowerCase(),
            })),
            onPick: (it) => loadModel(it.id).catch((e) => toast(e.message)),
        });
        wireDrops();
    }

    async function boot() {
        // The backend's answers travel while the page draws itself for the first time.
        const first = Promise.all([api('GET', '/api/info'), api('GET', '/api/page-prefs'), api('GET', '/api/chats')]);
        first.catch(() => {});
        wire();
        applyTheme();
        applyLayout();
        showTab('chat');
        renderChat();
        requestAnimationFrame(() => setTimeout(() => mark('first-paint'), 0));
        // The shell waits for this promise; never let it hang on a silent backend.
        setTimeout(() => bootResolve(false), 8000);
        try {
            const [info, page, saved] = await first;
            if (info && typeof info.name === 'string') {
                state.info = info;
                document.title = info.name;
                for (const n of document.querySelectorAll('.product-name')) n.textContent = info.name;
            }
            Object.assign(state.page, page);
            state.chats = Array.isArray(saved.chats) ? saved.chats : [];
            state.chatId = state.chats.length ? state.chats[0].id : null;
            applyTheme();
            applyLayout();
            connectEvents();
            await Promise.all([live.opened, loadPrefs()]);
            renderChat();
            const start = location.hash.slice(1);
            if (['chat', 'models', 'server', 'settings', 'inside'].includes(start)) showTab(start);
            state.booted = true;
            mark('page-booted');
            bootResolve(true);
        } catch (err) {
            const notice = $('chat-notice');
            notice.hidden = false;
            notice.textContent = session ? `The backend did not answer: ${err.message}` : 'This page needs its session. Open the address the host printed.';
            bootReject(err);
        }
    }

    boot();
})();

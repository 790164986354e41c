'use strict';
// The studio page in Debian's chromium against a real host on loopback.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startHost, until, tempDir, copyHost } = require('../../host/test/harness.inc');
const { runtimeProblem } = require('../../host/lib/llama-engine');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launchChromium, openPage, openStudio, startRelay, audit } = require('./support');
const { writeTinyModel } = require('../../scripts/make-tiny-gguf');
const { encodeGguf, TYPE } = require('../../host/lib/gguf');

const QWEN = 'Qwen/Qwen2.5-7B-Instruct-GGUF';
const WAIT = { timeout: 20000 };

const text = (page, selector) => page.locator(selector).innerText();

// Loads a model from the Models tab and waits until the pill says it is ready.
async function loadFromModels(page, name = 'Qwen2.5-7B-Instruct') {
    await page.click('[role=tab][data-tab=models]');
    await page.locator('#model-grid article', { hasText: name }).getByRole('button', { name: 'Load' }).click();
    await page.waitForFunction(() => document.getElementById('pill-dot').className === 'dot ready', null, WAIT);
}

// A host that tries llama.cpp, as a user's does (the harness's default is the demo engine).
const REAL_ENV = { NIMBAL_ENGINE: undefined, NIMBAL_LLAMA_THREADS: '2' };

// A stand-in for the shell's window.nimbal: the file chooser answers with the paths the test
// puts in window.__picked, and a dropped file's path is looked up in window.__dropped by name.
const NATIVE_STUB = () => {
    const ok = (v) => () => Promise.resolve(v);
    window.__picked = [];
    window.__dropped = {};
    window.nimbal = {
        native: true, prefs: ok({}), setPref: ok({}), timing: () => {}, themeChanged: () => {},
        apiStatusChanged: ok(true), welcomeDone: () => {},
        pickFiles: (options) => {
            window.__pickedWith = options;
            return Promise.resolve(window.__picked);
        },
        pathForFile: (file) => window.__dropped[file.name] || null,
    };
};

// Drops files of these names on the window, as a desktop drag would.
function dropFiles(page, names) {
    return page.evaluate((list) => {
        const data = new DataTransfer();
        for (const name of list) data.items.add(new File(['x'], name));
        for (const type of ['dragenter', 'dragover', 'drop']) {
            document.body.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
        }
    }, names);
}

// Whether every card's text stays inside its card.
const cardsOverflow = (page) => page.evaluate(() => [...document.querySelectorAll('#model-grid article')].filter((card) => {
    const box = card.getBoundingClientRect();
    return [...card.querySelectorAll('*')].some((n) => n.getBoundingClientRect().right > box.right + 0.5 || n.scrollWidth > n.clientWidth + 1);
}).map((card) => card.textContent));

// A loopback file server whose file stops after `holdAt` bytes until released; a range request
// gets the rest at once.
async function holdingServer(t, name, body, holdAt) {
    const held = [];
    const ranges = [];
    const server = http.createServer((req, res) => {
        if (req.url !== '/' + name) {
            res.writeHead(404);
            return res.end();
        }
        const range = /^bytes=(\d+)-$/.exec(req.headers.range || '');
        ranges.push(req.headers.range);
        const start = range ? Number(range[1]) : 0;
        res.writeHead(range ? 206 : 200, {
            'content-length': body.length - start, etag: '"v1"', 'accept-ranges': 'bytes',
            ...(range ? { 'content-range': `bytes ${start}-${body.length - 1}/${body.length}` } : {}),
        });
        if (range) return res.end(body.subarray(start));
        res.write(body.subarray(0, holdAt));
        held.push(() => res.end(body.subarray(holdAt)));
        return undefined;
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => {
        server.closeAllConnections();
        return new Promise((resolve) => server.close(resolve));
    });
    return { url: `http://127.0.0.1:${server.address().port}/${name}`, ranges, release: () => held.splice(0).forEach((r) => r()) };
}

// Records every distinct text a node shows, from the page itself, so no quick state is missed.
function recordTexts(page, selector) {
    return page.evaluate((sel) => {
        window.__texts = window.__texts || {};
        const seen = (window.__texts[sel] = []);
        const note = () => {
            const node = document.querySelector(sel);
            const value = node ? node.textContent : null;
            if (seen[seen.length - 1] !== value) seen.push(value);
        };
        note();
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    }, selector);
}
const recorded = (page, selector) => page.evaluate((sel) => window.__texts[sel], selector);

// Every module the page imports is in the document's preload list, so a launch asks for them
// all at once rather than finding each import only once the module before has arrived; and each
// is served as JavaScript, which a browser requires of a module.
test('the page loads as modules, each one preloaded and served as JavaScript', async (t) => {
    const host = await startHost(t);
    const get = async (p) => {
        const res = await fetch(host.base + p);
        return { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
    };
    const page = await get(`/?session=${encodeURIComponent(host.session)}`);
    const entries = [...page.text.matchAll(/<script type="module" src="([^"]+)"[^>]*><\/script>/g)].map((m) => m[1]);
    assert.deepEqual(entries, ['app.js']);
    const preloaded = [...page.text.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
    const imported = new Set();
    for (const queue = [...entries]; queue.length;) {
        const name = queue.shift();
        const file = await get('/' + name);
        assert.equal(file.status, 200, name);
        assert.equal(file.type, 'text/javascript; charset=utf-8', name);
        for (const [, dep] of file.text.matchAll(/^import [^;]* from '\.\/([\w-]+\.js)';$/gm)) {
            if (!imported.has(dep)) queue.push(dep);
            imported.add(dep);
        }
    }
    assert.ok(imported.size > 0);
    assert.deepEqual([...preloaded].sort(), [...imported].sort());
});


// A small GGUF file's bytes: a header naming the model, no tensors.
const ggufNamed = (name) => encodeGguf([['general.architecture', TYPE.STRING, 'llama'], ['general.name', TYPE.STRING, name]], []);

// A home whose models folder holds `count` such files named "Many Model 0000" on; both paths.
function homeWithManyModels(t, count) {
    const home = tempDir(t);
    const folder = path.join(home, 'data', 'nimbal', 'models');
    fs.mkdirSync(folder, { recursive: true });
    for (let i = 0; i < count; i++) fs.writeFileSync(path.join(folder, `m-${String(i).padStart(4, '0')}.gguf`), ggufNamed(`Many Model ${String(i).padStart(4, '0')}`));
    return { home, folder };
}

test('the studio page in chromium', async (t) => {
    const { browser, skip } = await launchChromium();
    if (skip) {
        t.skip(skip);
        return;
    }
    t.after(() => browser.close());

    await t.test('first load with the session, without polling', async (t) => {
        const host = await startHost(t);
        const stranger = await openPage(t, browser);
        const refused = await stranger.page.goto(`${host.base}/?session=wrong`);
        assert.equal(refused.status(), 401);

        const { page, problems, requests } = await openPage(t, browser);

        const { response, booted } = await openStudio(page, host.base, host.session);
        assert.equal(response.status(), 200);
        assert.equal(booted, true);
        assert.equal(await page.title(), 'Nimbal');
        assert.equal(await text(page, '#pill-name'), 'No model');
        assert.equal(await page.locator('#link-state').isHidden(), true);
        const bootedAt = Date.now();

        // A change made elsewhere reaches the page over its stream, and the page asked for
        // nothing to learn it.
        await host.api('POST', '/api/openai', { enabled: true });
        await page.click('[role=tab][data-tab=server]');
        await page.waitForFunction(() => document.getElementById('server-line').textContent.startsWith('On ·'), null, WAIT);
        const after = requests.filter((r) => r.at >= bootedAt && r.path.startsWith('/api/'));
        assert.deepEqual(after, []);
        assert.deepEqual(requests.filter((r) => r.path === '/api/events').length, 1);
        assert.ok(!requests.some((r) => ['/api/state', '/api/models', '/api/openai'].includes(r.path)),
            requests.map((r) => r.path).join(' '));
        assert.deepEqual(problems, []);
    });

    // The shell's web engine ends the load before module scripts run, and asks for the boot
    // promise then; modules that never arrive stand for that moment here.
    await t.test('the boot promise is there before any module has run', async (t) => {
        const host = await startHost(t);
        const { page } = await openPage(t, browser);
        await page.route(/\/(?!model-name\.js)[\w-]+\.js$/, (route) => route.abort());
        await page.goto(`${host.base}/?session=${encodeURIComponent(host.session)}`);
        assert.equal(await page.evaluate(() => window.nimbalBooted instanceof Promise), true);
        assert.equal(await page.evaluate(() => window.nimbalUI), undefined, 'no module ran');
    });

    // The document sends the page's first requests itself, before any module has arrived; the
    // modules take those answers rather than asking again.
    await t.test('the first requests leave before any module has run, each once', async (t) => {
        const host = await startHost(t);
        const first = ['/api/info', '/api/page-prefs', '/api/chats'];
        const held = await openPage(t, browser);
        await held.page.route(/\/(?!model-name\.js)[\w-]+\.js$/, (route) => route.abort());
        await held.page.goto(`${host.base}/?session=${encodeURIComponent(host.session)}`);
        await held.page.waitForFunction(() => window.nimbalEarly, null, WAIT);
        assert.equal(await held.page.evaluate(() => window.nimbalUI), undefined, 'no module ran');
        assert.deepEqual(first.filter((p) => !held.requests.some((r) => r.path === p)), []);

        const { page, requests, problems } = await openPage(t, browser);
        assert.equal((await openStudio(page, host.base, host.session)).booted, true);
        for (const p of first) assert.equal(requests.filter((r) => r.path === p).length, 1, p);
        assert.deepEqual(problems, []);
    });

    // The info names the engine, which a host launching llama.cpp learns late: the page opens
    // its stream without it, and its boot ends once it has come.
    // A launching host names its engine only once it has tried llama.cpp, after the page's first
    // values: the page boots without the info and takes it when it comes. The held answer is the
    // host's own with another name and the engine the stream's flag does not say, so what the
    // page shows tells which of them it drew from.
    await t.test('the boot does not wait for the info, which the page and its welcome sheet take when it comes', async (t) => {
        const host = await startHost(t);
        const { page, problems } = await openPage(t, browser, { init: NATIVE_STUB });
        let release;
        const released = new Promise((resolve) => (release = resolve));
        await page.route('**/api/info', async (route) => {
            const response = await route.fetch();
            const info = await response.json();
            assert.equal(info.engine, 'demo');
            await released;
            await route.fulfill({ response, json: { ...info, name: 'Quillon Studio', engine: 'llama.cpp' } });
        });
        const { booted } = await openStudio(page, host.base, host.session);
        assert.equal(booted, true);
        const names = () => page.evaluate(() => [document.title, ...[...document.querySelectorAll('.product-name')].map((n) => n.textContent)]);
        assert.deepEqual([...new Set(await names())], ['Nimbal']);
        await page.evaluate(() => window.nimbalUI.run('welcome'));
        await page.click('#welcome-next');
        await page.click('#welcome-next');
        const shown = () => page.evaluate(() => ['real', 'demo'].filter((k) => !document.getElementById('welcome-engine-' + k).hidden));
        assert.deepEqual(await shown(), ['demo'], 'the stream says the demo engine answers');
        release();
        await page.waitForFunction(() => document.title === 'Quillon Studio', null, WAIT);
        assert.deepEqual([...new Set(await names())], ['Quillon Studio']);
        assert.deepEqual(await shown(), ['real'], 'the open sheet says what the info says');
        assert.deepEqual(problems, []);
    });

    // The real page against a host that tries llama.cpp: the opening, which holds the host's loop,
    // comes only once the page has opened its event stream, the last step of its load. Without
    // its npm modules the host logs the try the moment it is made.
    await t.test('a launching host opens llama.cpp only after the page has opened its event stream', { skip: runtimeProblem() }, async (t) => {
        const host = await startHost(t, {
            root: copyHost(t, { modules: false }),
            env: { NIMBAL_ENGINE: undefined, NIMBAL_ENGINE_OPEN_MS: '60000', NIMBAL_TRACE_REQUESTS: '1' },
        });
        const { page, problems } = await openPage(t, browser);
        assert.equal((await openStudio(page, host.base, host.session)).booted, true);
        const opened = /llama\.cpp ready|llama\.cpp could not start/;
        await until(() => opened.test(host.stderr), 30000, 'the opening of llama.cpp');
        const stream = host.stderr.indexOf('[request] GET /api/events');
        assert.ok(stream >= 0 && stream < host.stderr.search(opened), host.stderr);
        assert.deepEqual(problems, []);
    });

    // The tray writes sizes by the same rule; both read the same table.
    await t.test('sizes are written as the tray writes them', async (t) => {
        const host = await startHost(t);
        const { page } = await openPage(t, browser);
        await openStudio(page, host.base, host.session);
        const { cases } = JSON.parse(fs.readFileSync(path.join(__dirname, '../Fixtures/sizes/sizes.json'), 'utf8'));
        const written = await page.evaluate(async (list) => {
            const { bytes } = await import(new URL('format.js', document.baseURI).href);
            return list.map(([n]) => bytes(n));
        }, cases);
        assert.deepEqual(written, cases.map(([, text]) => text));
    });

    // Every text of every tab, the command palette among them, uses this desktop's words; the
    // shortcut the shell reports shows as it sends it, and the recorder sends key codes only.
    await t.test('every tab reads in the words of this desktop', async (t) => {
        const host = await startHost(t);
        const { page, problems } = await openPage(t, browser, {
            init: () => {
                const ok = (v) => () => Promise.resolve(v);
                window.__sent = [];
                window.nimbal = {
                    native: true, timing: () => {},
                    setPref: (name, value) => {
                        window.__sent.push([name, value]);
                        return Promise.resolve({ prefs: { hotkey: 'Ctrl+Alt+J' }, error: null });
                    },
                    prefs: ok({ keepRunningInMenuBar: true, updateAutomatically: true, hotkey: 'Ctrl+Alt+K' }),
                    themeChanged: () => {}, apiStatusChanged: ok(true), welcomeDone: () => {},
                };
            },
        });
        await openStudio(page, host.base, host.session);
        const forbidden = /[⌃⌥⇧⌘]|macOS|\bMac\b|Finder|System Settings|Homebrew|brew |menu ?bar|\bZoom\b/i;
        const shown = () => page.evaluate(() => {
            const parts = [document.body.innerText];
            for (const n of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
                if (n.checkVisibility && !n.checkVisibility()) continue;
                parts.push(n.getAttribute('title') || '', n.getAttribute('aria-label') || '', n.getAttribute('placeholder') || '');
            }
            return parts.join('\n');
        });
        for (const tab of ['chat', 'models', 'server', 'settings', 'inside']) {
            await page.click(`[role=tab][data-tab=${tab}]`);
            await page.waitForFunction((name) => document.querySelector(`[role=tab][data-tab=${name}]`).getAttribute('aria-selected') === 'true', tab, WAIT);
            const words = await shown();
            assert.doesNotMatch(words, forbidden, `the ${tab} tab: ${(forbidden.exec(words) || [''])[0]}`);
        }
        await page.click('[role=tab][data-tab=settings]');
        assert.equal(await text(page, '#hotkey-record'), 'Ctrl+Alt+K');
        const table = await text(page, '#shortcut-table');
        assert.match(table, /Ctrl\+N/);
        assert.match(table, /Ctrl\+Alt\+\\/);

        await page.click('#hotkey-record');
        await page.keyboard.down('Control');
        await page.keyboard.down('Alt');
        assert.equal(await text(page, '#hotkey-record'), 'Ctrl+Alt+…');
        await page.keyboard.press('KeyJ');
        await page.keyboard.up('Alt');
        await page.keyboard.up('Control');
        await page.waitForFunction(() => window.__sent.length === 1, null, WAIT);
        assert.deepEqual(await page.evaluate(() => window.__sent), [
            ['hotkey', { code: 'KeyJ', meta: false, alt: true, ctrl: true, shift: false }],
        ]);
        await page.waitForFunction(() => document.getElementById('hotkey-record').textContent === 'Ctrl+Alt+J', null, WAIT);

        await page.evaluate(() => window.nimbalUI.run('palette'));
        await page.locator('#palette').waitFor({ state: 'visible', ...WAIT });
        const palette = await text(page, '#palette');
        assert.match(palette, /Ctrl\+N/);
        assert.doesNotMatch(palette, forbidden);
        assert.deepEqual(problems, []);
    });

    await t.test('model load with progress, drafter progress, and eject', async (t) => {
        const host = await startHost(t, { env: { NIMBAL_DEMO_LOAD_MS: '1500', NIMBAL_DEMO_DRAFTER_MS: '2500' } });
        const { page, problems } = await openPage(t, browser);
        await openStudio(page, host.base, host.session);
        await recordTexts(page, '#pill-name');
        await loadFromModels(page);
        const pill = await recorded(page, '#pill-name');
        const percents = pill.map((s) => /· (\d+)%$/.exec(s || '')).filter(Boolean).map((m) => Number(m[1]));
        assert.ok(percents.length >= 2, `pill showed ${JSON.stringify(pill)}`);
        assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
        assert.equal(pill[pill.length - 1], 'Qwen2.5-7B-Instruct');
        assert.match(await text(page, '#engine-card'), /is ready/);

        await recordTexts(page, '#inspector-drafters');
        await page.locator('#engine-card').getByRole('button', { name: 'Get drafters' }).click();
        await page.waitForFunction(() => /Reload the model/.test(document.getElementById('inspector-drafters').textContent), null, WAIT);
        const drafters = (await recorded(page, '#inspector-drafters')).filter((s) => /^Getting drafters: /.test(s));
        assert.ok(drafters.length >= 2, `drafters showed ${JSON.stringify(drafters)}`);
        await page.locator('#engine-card').getByRole('button', { name: 'Reload model' }).waitFor(WAIT);

        await page.locator('#engine-card').getByRole('button', { name: 'Eject' }).click();
        await page.waitForFunction(() => document.getElementById('pill-name').textContent === 'No model', null, WAIT);
        assert.match(await text(page, '#engine-card'), /No model loaded/);
        assert.equal((await host.state()).status, 'idle');
        assert.deepEqual(problems, []);
    });

    // The tabs keep their place whatever the title bar says about the model, and a loading
    // model shows its whole name beside its progress where the window has the room.
    await t.test('the tab strip stays put while a long model name loads, and the name is whole', async (t) => {
        const host = await startHost(t, { env: { NIMBAL_DEMO_LOAD_MS: '4000' } });
        const { page, problems } = await openPage(t, browser);
        await openStudio(page, host.base, host.session);
        const LONG = 'mistral-7b-instruct-v0.3.Q5_K_M.gguf';
        const tabsX = async () => (await page.locator('.tabs').boundingBox()).x;
        // Whether a node is missing, clipped or given no room.
        const cut = (selector) => page.evaluate((sel) => {
            const node = document.querySelector(sel);
            return !node || node.scrollWidth > node.clientWidth || node.getBoundingClientRect().width === 0;
        }, selector);
        for (const width of [1400, 960]) {
            await page.setViewportSize({ width, height: 800 });
            await page.waitForFunction(() => document.getElementById('pill-name').textContent === 'No model', null, WAIT);
            const idle = await tabsX();
            await host.api('POST', '/api/load', { id: LONG });
            await page.waitForFunction(() => /· \d+%$/.test(document.getElementById('pill-name').textContent), null, WAIT);
            const loading = await tabsX();
            const name = await page.evaluate(() => document.getElementById('pill-name').textContent);
            const nameCut = await cut('#pill-model');
            const progressCut = await cut('#pill-progress');
            await page.waitForFunction(() => document.getElementById('pill-dot').className === 'dot ready', null, WAIT);
            const loaded = await tabsX();
            assert.deepEqual([loading, loaded], [idle, idle], `tabs at ${width} px: no model, loading, loaded`);
            assert.match(name, /^Mistral-7B-Instruct-v0\.3\.Q5_K_M · \d+%$/);
            if (width === 1400) assert.equal(nameCut, false, 'the loading name is shown whole');
            assert.equal(progressCut, false, `the progress shows at ${width} px`);
            await host.api('POST', '/api/unload', {});
        }
        assert.deepEqual(problems, []);
    });

    await t.test('a streamed reply changes only its own text per token', async (t) => {
        const host = await startHost(t, { env: { NIMBAL_DEMO_TOKEN_MS: '15' } });
        const { page, problems } = await openPage(t, browser);
        await openStudio(page, host.base, host.session);
        await loadFromModels(page);
        await page.click('[role=tab][data-tab=chat]');
        await page.fill('#input', 'How does streaming work?');
        // Logs, in order, every text update and every node added or removed anywhere in the page.
        await page.evaluate(() => {
            window.__log = [];
            new MutationObserver((list) => {
                for (const m of list) {
                    if (m.type === 'characterData') window.__log.push('text');
                    else window.__log.push(`nodes ${m.target.id || m.target.className || m.target.nodeName}`);
                }
            }).observe(document.body, { subtree: true, childList: true, characterData: true });
        });
        await page.press('#input', 'Enter');
        const reply = page.locator('#messages .msg.assistant').last();
        await reply.locator('.meta').waitFor(WAIT);
        assert.match(await reply.innerText(), /This is the demo engine standing in for Qwen2\.5-7B-Instruct\./);
        assert.match(await reply.locator('.meta').innerText(), /\d+ tokens/);
        const log = await page.evaluate(() => window.__log);
        const texts = log.flatMap((entry, i) => (entry === 'text' ? [i] : []));
        assert.ok(texts.length >= 15, `${texts.length} text updates`);
        // Once the reply is under way (the start redraws the chat and the engine's "writing"
        // state), tokens change only the reply's text: no node is added or removed anywhere.
        const middle = log.slice(texts[10], texts[texts.length - 3]);
        assert.deepEqual(middle.filter((e) => e !== 'text'), []);
        assert.equal(await page.inputValue('#input'), '');
        await page.waitForFunction(() => document.getElementById('send').textContent === 'Send', null, WAIT);
        const saved = (await host.api('GET', '/api/chats')).json;
        assert.equal(saved.chats[0].messageCount, 2);
        assert.equal((await host.api('GET', `/api/chats/${saved.chats[0].id}`)).json.messages.length, 2);
        assert.deepEqual(problems, []);
    });

    // Tokens come far faster than frames here: the page's work follows the frames. Counted by
    // the browser's own counters over the frames drawn while the reply streams, with a wide
    // margin: a page that drew per token would do hundreds of layouts a frame.
    await t.test('a long streamed reply is laid out about once a frame, and its text is exact', async (t) => {
        const host = await startHost(t, { env: { NIMBAL_DEMO_REPLY_TOKENS: '20000', NIMBAL_DEMO_TOKEN_MS: '0.05' } });
        const { page, problems } = await openPage(t, browser);
        await openStudio(page, host.base, host.session);
        await loadFromModels(page);
        await page.click('[role=tab][data-tab=chat]');
        const prompt = 'Tell me everything.';
        await page.fill('#input', prompt);
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Performance.enable');
        const counters = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
        await page.evaluate(() => {
            window.__frames = 0;
            const tick = () => {
                window.__frames++;
                if (!document.querySelector('#messages .msg.assistant .meta')) requestAnimationFrame(tick);
            };
            requestAnimationFrame(tick);
        });
        const before = await counters();
        await page.press('#input', 'Enter');
        const reply = page.locator('#messages .msg.assistant').last();
        await reply.locator('.meta').waitFor(WAIT);
        const after = await counters();
        const frames = await page.evaluate(() => window.__frames);
        assert.ok(frames >= 10, `${frames} frames`);
        const layouts = (after.LayoutCount - before.LayoutCount) / frames;
        const styles = (after.RecalcStyleCount - before.RecalcStyleCount) / frames;
        assert.ok(layouts <= 1.5, `${layouts.toFixed(2)} layouts a frame over ${frames} frames`);
        assert.ok(styles <= 1.5, `${styles.toFixed(2)} style recalculations a frame over ${frames} frames`);

        // The same words as the engine sends them, asked for again: the demo engine answers the
        // same conversation alike.
        const res = await fetch(host.base + '/api/chat', {
            method: 'POST',
            headers: { 'x-session-token': host.session, 'content-type': 'application/json' },
            body: JSON.stringify({ messages: [{ role: 'user', content: prompt }] }),
        });
        const expected = (await res.text()).split('\n\n').filter((e) => e.startsWith('data: '))
            .map((e) => JSON.parse(e.slice(6))).filter((e) => typeof e.token === 'string').map((e) => e.token).join('');
        assert.match(await reply.locator('.meta').innerText(), /^20000 tokens/);
        assert.ok(expected.includes('\n\n') && expected.length > 80000);
        assert.equal(await reply.innerText(), `${expected}\n${await reply.locator('.meta').innerText()}`, 'the reply as drawn');
        assert.ok(await page.evaluate(() => {
            const box = document.getElementById('messages');
            return box.scrollHeight - box.scrollTop - box.clientHeight < 2;
        }), 'the reply was followed to its end');
        await page.waitForFunction(() => document.getElementById('send').textContent === 'Send', null, WAIT);
        const { chats } = (await host.api('GET', '/api/chats')).json;
        await until(async () => (await host.api('GET', `/api/chats/${chats[0].id}`)).json.messages.length === 2, 10000, 'saved');
        assert.equal((await host.api('GET', `/api/chats/${chats[0].id}`)).json.messages[1].content, expected, 'the reply as saved');
        assert.deepEqual(problems, []);
    });

    await t.test('two hundred long chats: every one is in the list, and a chat opens at its end and scrolls back to its start', async (t) => {
        const host = await startHost(t);
        const chatsDir = path.join(host.handshake.dataDir, 'chats');
        const CHATS = 200;
        const MESSAGES = 500;
        const said = (c, i) => `Chat ${c}, message ${i}.` + (i % 2 ? ' A reply\nof two lines.' : '');
        for (let c = 0; c < CHATS; c++) {
            const messages = Array.from({ length: MESSAGES }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: said(c, i) }));
            fs.writeFileSync(path.join(chatsDir, `c${c}.json`), JSON.stringify({ id: `c${c}`, title: `Chat ${c}`, updated: c, messages }));
        }
        const { page, problems } = await openPage(t, browser);
        await openStudio(page, host.base, host.session);
        const titles = await page.locator('#chat-list button').allInnerTexts();
        assert.deepEqual(titles, Array.from({ length: CHATS }, (_, i) => `Chat ${CHATS - 1 - i}`));

        // The oldest, at the list's far end: reached by scrolling the list, and opened.
        const oldest = page.locator('#chat-list button').last();
        await oldest.scrollIntoViewIfNeeded();
        assert.equal(await oldest.isVisible(), true);
        await oldest.click();
        await page.waitForFunction(() => document.getElementById('chat-title').textContent === 'Chat 0', null, WAIT);
        const shown = () => page.evaluate(() => [...document.querySelectorAll('#messages .msg')].map((n) => n.innerText));
        const atOpen = await shown();
        assert.equal(atOpen[atOpen.length - 1], said(0, MESSAGES - 1));
        assert.ok(atOpen.length < MESSAGES, `${atOpen.length} messages drawn at once`);
        const view = await page.evaluate(() => {
            const box = document.getElementById('messages');
            const last = box.lastElementChild.getBoundingClientRect();
            return { last: last.bottom, bottom: box.getBoundingClientRect().bottom };
        });
        assert.ok(view.last <= view.bottom + 1 && view.last > view.bottom - 60, 'the last message is in view');

        // Scrolling up draws the pages above until the first message, every message once and
        // in order.
        for (let i = 0; i < 50; i++) {
            const first = await page.evaluate(() => {
                const box = document.getElementById('messages');
                box.scrollTop = 0;
                return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() =>
                    resolve(box.querySelector('.msg').innerText))));
            });
            if (first === said(0, 0)) break;
        }
        assert.deepEqual(await shown(), Array.from({ length: MESSAGES }, (_, i) => said(0, i)));
        assert.deepEqual(problems, []);
    });

    // Chat after chat, as a day of use goes: every chat keeps its messages, but only the chat
    // shown keeps nodes, so what the page holds grows by a row of the chat list per chat.
    await t.test('a new chat after each reply leaves no nodes behind but its row in the list, and an old chat opens whole', async (t) => {
        const host = await startHost(t, { env: { NIMBAL_DEMO_TOKEN_MS: '1' } });
        const { page, problems } = await openPage(t, browser);
        await openStudio(page, host.base, host.session);
        await loadFromModels(page);
        await page.click('[role=tab][data-tab=chat]');
        const cdp = await page.context().newCDPSession(page);
        const nodesHeld = async () => {
            await cdp.send('HeapProfiler.collectGarbage');
            return (await cdp.send('Memory.getDOMCounters')).nodes;
        };
        const chatAndReply = async (i) => {
            // The question is set, not typed: the browser's own undo history of typing would keep
            // nodes of its own.
            await page.evaluate((text) => {
                window.nimbalUI.run('new-chat');
                document.getElementById('input').value = text;
            }, `Question ${i}`);
            await page.press('#input', 'Enter');
            await page.waitForFunction((n) => document.querySelectorAll('#chat-list li').length === n &&
                document.getElementById('send').textContent === 'Send' &&
                !!document.querySelector('#messages .msg.assistant .meta'), i, WAIT);
        };
        const FIRST = 5;
        const LAST = 25;
        for (let i = 1; i <= FIRST; i++) await chatAndReply(i);
        const before = await nodesHeld();
        for (let i = FIRST + 1; i <= LAST; i++) await chatAndReply(i);
        const perChat = ((await nodesHeld()) - before) / (LAST - FIRST);
        // A row is an item, its button and the button's text; a chat's message nodes kept were
        // 13 a chat. The margin is for what may be in flight when counted (an announcement).
        assert.ok(perChat < 6, `${perChat} nodes held for each chat`);

        await page.locator('#chat-list').getByRole('button', { name: 'Question 2', exact: true }).click();
        await page.waitForFunction(() => document.getElementById('chat-title').textContent === 'Question 2', null, WAIT);
        const drawn = await page.locator('#messages .msg').allInnerTexts();
        assert.equal(drawn.length, 2);
        assert.equal(drawn[0], 'Question 2');
        assert.match(drawn[1], /This is the demo engine standing in for Qwen2\.5-7B-Instruct\./);
        assert.match(drawn[1], /\d+ tokens/);
        assert.deepEqual(problems, []);
    });

    await t.test('settings hide the native-only switches without the native API', async (t) => {
        const host = await startHost(t);
        const plain = await openPage(t, browser);
        await openStudio(plain.page, host.base, host.session);
        await plain.page.click('[role=tab][data-tab=settings]');
        await plain.page.locator('#settings-appearance').waitFor(WAIT);
        assert.equal(await plain.page.locator('#settings-general').isHidden(), true);
        assert.equal(await plain.page.locator('#hotkey-record').isHidden(), true);
        assert.equal(await plain.page.locator('[data-pref]').first().isHidden(), true);
        assert.equal(await plain.page.locator('#settings-server-toggle').isVisible() ||
            await plain.page.locator('#settings-server .switch').isVisible(), true);
        assert.deepEqual(plain.problems, []);

        // With a native API present the same switches show, so the hiding is not unconditional.
        const withNative = await openPage(t, browser, {
            init: () => {
                const ok = (v) => () => Promise.resolve(v);
                window.nimbal = {
                    native: true, setPref: ok({}), timing: () => {},
                    prefs: ok({
                        keepRunningInMenuBar: true, updateAutomatically: false,
                        updatesUnavailable: 'Nimbal is updated by your package manager.',
                    }),
                    themeChanged: () => {}, apiStatusChanged: ok(true), welcomeDone: () => {},
                };
            },
        });
        await openStudio(withNative.page, host.base, host.session);
        await withNative.page.click('[role=tab][data-tab=settings]');
        await withNative.page.locator('#settings-general').waitFor(WAIT);
        assert.equal(await withNative.page.locator('[data-pref=keepRunningInMenuBar]').isChecked(), true);
        // The status item lives in the system tray here, and the row says what closing does.
        const row = withNative.page.locator('#settings-general .row', { has: withNative.page.locator('[data-pref=keepRunningInMenuBar]') });
        assert.equal(await row.locator('.row-title').innerText(), 'Keep running in the system tray');
        assert.match(await row.locator('.row-sub').innerText(), /^Closing the window hides it.*system tray.*closing the window quits/);
        const everyText = await withNative.page.evaluate(() => document.body.textContent);
        assert.doesNotMatch(everyText, /menu ?bar/i, 'no text of any pane names the menu bar');
        // A copy that does not update itself: the automatic switch is off, disabled, and says why.
        const automatic = withNative.page.locator('[data-pref=updateAutomatically]');
        assert.equal(await automatic.isChecked(), false);
        assert.equal(await automatic.isDisabled(), true);
        assert.equal(await withNative.page.locator('[data-pref=keepRunningInMenuBar]').isDisabled(), false);
        assert.equal(await withNative.page.locator('#update-line').textContent(),
            'Nimbal is updated by your package manager.');
        assert.deepEqual(withNative.problems, []);
    });

    await t.test('the Models tab: demo models only without an engine, in their own section, and the badge says who answers', async (t) => {
        const cases = [
            ['without llama.cpp', {}, true],
            ['with llama.cpp', REAL_ENV, false],
        ];
        for (const [what, env, demo] of cases) {
            const host = await startHost(t, { env });
            const { page, problems } = await openPage(t, browser);
            await openStudio(page, host.base, host.session);
            await page.click('[role=tab][data-tab=models]');
            await page.locator('[data-section=local]').waitFor(WAIT);
            assert.equal(await page.locator('.demo-badge').isVisible(), demo, what);
            assert.equal(await page.locator('[data-section=demo]').count(), demo ? 1 : 0, what);
            assert.match(await text(page, '[data-section=local]'), /No model files yet/, what);
            if (demo) {
                const cards = page.locator('[data-section=demo] article');
                assert.ok(await cards.count() > 3, what);
                const shown = await text(page, '[data-section=demo]');
                assert.match(shown, /Demo models/i);
                assert.doesNotMatch(shown, /This computer|\d(\.\d)? GB/, what);
                assert.equal(await page.locator('[data-section=local] article').count(), 0, what);
            }
            assert.deepEqual(problems, [], what);
        }
    });

    await t.test('a long model list draws only the cards in view, and scrolling, the filter and the keys reach all of it', async (t) => {
        const COUNT = 3000;
        const { home } = homeWithManyModels(t, COUNT);
        const host = await startHost(t, { home });
        const { page, problems } = await openPage(t, browser);
        await openStudio(page, host.base, host.session);
        await page.click('[role=tab][data-tab=models]');
        const cards = page.locator('[data-section=local] [role=listitem]');
        await cards.first().waitFor(WAIT);
        const posOf = (loc) => loc.evaluate((n) => [n.getAttribute('aria-posinset'), n.getAttribute('aria-setsize'), n.querySelector('.model-name').textContent]);
        const focused = () => page.evaluate(() => {
            const n = document.activeElement.closest('[role=listitem]');
            return n ? Number(n.getAttribute('aria-posinset')) : document.activeElement.getAttribute('role') || document.activeElement.tagName;
        });
        const bounded = async (what) => {
            const n = await cards.count();
            assert.ok(n > 0 && n <= 80, `${what}: ${n} cards in the document`);
        };
        assert.equal(await page.locator('[data-section=local] .model-cards').getAttribute('role'), 'list');
        assert.deepEqual(await posOf(cards.first()), ['1', String(COUNT), 'Many Model 0000']);
        await bounded('at the top');

        // Scrolled to the end, the last cards are drawn and the first are gone.
        await page.evaluate(() => { const p = document.getElementById('pane-models'); p.scrollTop = p.scrollHeight; });
        await page.locator('[role=listitem]', { hasText: `Many Model ${COUNT - 1}` }).waitFor(WAIT);
        assert.equal(await page.locator('[role=listitem]', { hasText: 'Many Model 0000' }).count(), 0);
        assert.deepEqual(await posOf(cards.last()), [String(COUNT), String(COUNT), `Many Model ${COUNT - 1}`]);
        await bounded('at the end');

        // The filter finds one far down, then the whole list comes back.
        await page.evaluate(() => (document.getElementById('pane-models').scrollTop = 0));
        await page.fill('#model-filter', 'model 2718');
        await page.waitForFunction(() => document.querySelectorAll('[data-section=local] [role=listitem]').length === 1, null, WAIT);
        assert.deepEqual(await posOf(cards.first()), ['1', '1', 'Many Model 2718']);
        await page.fill('#model-filter', '');
        await page.waitForFunction((n) => document.querySelector('[data-section=local] [role=listitem]')?.getAttribute('aria-setsize') === String(n), COUNT, WAIT);
        await bounded('after the filter');

        // The keys walk the list from one focus stop, drawing what they reach.
        await cards.first().focus();
        const columns = await page.evaluate(() => getComputedStyle(document.querySelector('[data-section=local] .model-cards')).gridTemplateColumns.split(' ').length);
        const steps = [['ArrowRight', 2], ['ArrowDown', 2 + columns], ['ArrowLeft', 1 + columns], ['End', COUNT], ['ArrowUp', COUNT - columns], ['Home', 1], ['PageDown', null]];
        for (const [key, expected] of steps) {
            await page.keyboard.press(key);
            const at = await focused();
            if (expected === null) assert.ok(at > 1 + columns, `${key}: ${at}`);
            else assert.equal(at, expected, key);
        }
        await bounded('after the keys');
        assert.equal(await page.locator('[data-section=local] [role=listitem][tabindex="0"]').count(), 1, 'one focus stop');

        // A focused card scrolled out of view leaves the focus in the list, and gets it back.
        await page.keyboard.press('Home');
        await page.evaluate(() => (document.getElementById('pane-models').scrollTop = 200000));
        await page.waitForFunction(() => !document.querySelector('[role=listitem][aria-posinset="1"]'), null, WAIT);
        assert.equal(await page.evaluate(() => document.activeElement.closest('.model-cards') !== null), true, 'the focus stays in the list');
        await page.keyboard.press('ArrowRight');
        assert.equal(await focused(), 2, 'the keys go on from the card that had the focus');

        // A model added while the page is open arrives as a change and is found by the filter.
        const far = path.join(tempDir(t), 'far-away.gguf');
        fs.writeFileSync(far, ggufNamed('Far Away Model'));
        await host.api('POST', '/api/models/add', { paths: [far] });
        await page.fill('#model-filter', 'far away');
        await page.locator('[role=listitem]', { hasText: 'Far Away Model' }).waitFor(WAIT);
        assert.deepEqual(problems, []);
    });

    await t.test('the model switcher and the load options draw only the rows in view; the keys and the filter reach the last model, which is loaded', async (t) => {
        const COUNT = 3000;
        const { home, folder } = homeWithManyModels(t, COUNT);
        const host = await startHost(t, { home });
        const { page, problems } = await openPage(t, browser);
        const loads = [];
        page.on('request', (req) => {
            if (new URL(req.url()).pathname === '/api/load') loads.push(req.postDataJSON().id);
        });
        await openStudio(page, host.base, host.session);
        const total = (await host.api('GET', '/api/models')).json.models.length;
        // The whole list has reached the page.
        await page.click('[role=tab][data-tab=models]');
        await page.waitForFunction((n) => document.querySelector('[data-section=local] [role=listitem]')?.getAttribute('aria-setsize') === String(n), COUNT, WAIT);
        // The row a screen reader is told of: the filter's active descendant, its place and text.
        const active = (filter) => page.evaluate((id) => {
            const f = document.getElementById(id);
            const row = document.getElementById(f.getAttribute('aria-activedescendant'));
            if (!row) return null;
            return { at: Number(row.getAttribute('aria-posinset')), of: Number(row.getAttribute('aria-setsize')),
                     selected: row.getAttribute('aria-selected'), text: row.textContent, role: row.getAttribute('role'),
                     focused: document.activeElement === f };
        }, filter);
        const bounded = async (list, what) => {
            const n = await page.locator(`#${list} [role=option]`).count();
            assert.ok(n > 0 && n <= 60, `${what}: ${n} rows in the document`);
        };

        const sheets = [
            // The switcher opens on the first row; Up wraps to the last, Enter loads it.
            { dialog: 'switcher', opensAt: 1, filter: 'switcher-filter', list: 'switcher-list', open: () => page.evaluate(() => window.nimbalUI.run('switch-model')), go: () => page.keyboard.press('Enter') },
            // The load options open on the model loaded (the last); its list's chosen row
            // is what Load loads.
            { dialog: 'load-options', opensAt: total, filter: 'load-filter', list: 'load-model', open: () => page.evaluate(() => window.nimbalUI.run('load-options')), go: () => page.click('#load-go') },
        ];
        for (const sheet of sheets) {
            if (sheet.opensAt !== 1) {
                await host.api('POST', '/api/load', { id: 'studio.local:llama3.1:latest' });
                await page.waitForFunction(() => document.getElementById('pill-dot').className === 'dot ready', null, WAIT);
            }
            await sheet.open();
            await page.locator(`dialog#${sheet.dialog}[open]`).waitFor(WAIT);
            assert.equal(await page.locator(`#${sheet.list}`).getAttribute('role'), 'listbox');
            await bounded(sheet.list, `${sheet.dialog} opened`);
            const first = await active(sheet.filter);
            assert.deepEqual([first.at, first.of], [sheet.opensAt, total], sheet.dialog);
            assert.equal(first.role, 'option');
            assert.equal(first.selected, 'true');
            assert.equal(first.focused, true, 'the filter keeps the focus');

            // By the keys: the last model, drawn as it is reached, and the first after it.
            if (sheet.opensAt === 1) await page.keyboard.press('ArrowUp');
            const last = await active(sheet.filter);
            assert.equal(last.at, total, sheet.dialog);
            assert.match(last.text, /llama3\.1/);
            await bounded(sheet.list, `${sheet.dialog} at the last row`);
            await page.keyboard.press('ArrowDown');
            assert.equal((await active(sheet.filter)).at, 1, 'Down from the last row wraps to the first');
            await page.keyboard.press('ArrowUp');
            await sheet.go();
            await page.locator(`dialog#${sheet.dialog}[open]`).waitFor({ state: 'detached', ...WAIT });
            await until(() => loads.length === 1, 10000, `${sheet.dialog}: the load`);
            assert.equal(loads.pop(), 'studio.local:llama3.1:latest', sheet.dialog);

            // By the filter: the last local model, alone.
            await sheet.open();
            await page.locator(`dialog#${sheet.dialog}[open]`).waitFor(WAIT);
            await page.fill(`#${sheet.filter}`, `many model ${COUNT - 1}`);
            await page.waitForFunction((list) => document.querySelectorAll(`#${list} [role=option]`).length === 1, sheet.list, WAIT);
            const found = await active(sheet.filter);
            assert.deepEqual([found.at, found.of], [1, 1]);
            assert.match(found.text, new RegExp(`Many Model ${COUNT - 1}`));
            await sheet.go();
            await until(() => loads.length === 1, 10000, `${sheet.dialog}: the filtered load`);
            assert.equal(loads.pop(), 'local:' + path.join(folder, `m-${COUNT - 1}.gguf`), sheet.dialog);
            await page.locator(`dialog#${sheet.dialog}[open]`).waitFor({ state: 'detached', ...WAIT });
        }

        // Escape closes the switcher, and a click on a row picks it.
        const openSwitcher = () => page.evaluate(() => window.nimbalUI.run('switch-model'));
        await openSwitcher();
        await page.locator('dialog#switcher[open]').waitFor(WAIT);
        await page.keyboard.press('Escape');
        await page.locator('dialog#switcher[open]').waitFor({ state: 'detached', ...WAIT });
        await openSwitcher();
        await page.locator('dialog#switcher[open]').waitFor(WAIT);
        await page.evaluate(() => { const pane = document.getElementById('switcher-list').parentElement; pane.scrollTop = pane.scrollHeight; });
        const row = page.locator('#switcher-list [role=option]', { hasText: 'llama3.1' });
        await row.waitFor(WAIT);
        await bounded('switcher-list', 'scrolled to the end');
        await row.click();
        await until(() => loads.length === 1, 10000, 'the clicked load');
        assert.equal(loads.pop(), 'studio.local:llama3.1:latest');
        assert.deepEqual(problems, []);
    });

    await t.test('the welcome sheet\'s models step says which engine answers here', async (t) => {
        const cases = [
            ['without llama.cpp', {}, true],
            ['with llama.cpp', REAL_ENV, false],
        ];
        for (const [what, env, demo] of cases) {
            const host = await startHost(t, { env });
            const { page, problems } = await openPage(t, browser, { init: NATIVE_STUB });
            await openStudio(page, host.base, host.session);
            await page.evaluate(() => window.nimbalUI.run('welcome'));
            await page.locator('#welcome').waitFor(WAIT);
            await page.click('#welcome-next');
            await page.click('#welcome-next');
            const step = await text(page, '#welcome .welcome-step[data-step="2"]');
            assert.equal(await page.locator('#welcome-next').innerText(), 'Get started', what);
            if (demo) {
                assert.match(step, /^Try the demo engine\n/, what);
                assert.doesNotMatch(step, /Add model file|Download from address/, what);
            } else {
                assert.match(step, /^Add a model\n/, what);
                assert.match(step, /“Add model file…”/, what);
                assert.match(step, /“Download from address…”/, what);
                assert.doesNotMatch(step, /demo/i, what);
            }
            assert.deepEqual(problems, [], what);
        }
    });

    await t.test('a model file is added through the file chooser, another by dropping it, and a text file is refused', async (t) => {
        const host = await startHost(t, { env: REAL_ENV });
        // Deep, long folder names: the cards' paths must stay inside their cards.
        const deep = path.join(tempDir(t), 'a-very-long-folder-name-that-goes-on-and-on-without-a-single-break', 'and_another_one_just_as_long_as_the_first_one_was');
        const picked = writeTinyModel(path.join(deep, 'Picked-Model-With-A-Long-Name.gguf'), { ctx: 64, name: '' });
        const dropped = writeTinyModel(path.join(deep, 'Dropped.gguf'), { ctx: 64, name: 'Dropped Model' });
        const notes = path.join(deep, 'notes.gguf');
        fs.writeFileSync(notes, 'These are my notes.\n');
        const { page, problems } = await openPage(t, browser, { init: NATIVE_STUB });
        await page.setViewportSize({ width: 1100, height: 800 });
        await openStudio(page, host.base, host.session);
        await page.click('[role=tab][data-tab=models]');
        await page.evaluate((paths) => (window.__picked = paths), [picked, notes]);
        await page.getByRole('button', { name: 'Add model file…' }).click();
        await page.locator('#model-grid article', { hasText: 'Picked-Model-With-A-Long-Name' }).waitFor(WAIT);
        await page.locator('#model-add-error').waitFor(WAIT);
        assert.equal(await text(page, '#model-add-error'), 'notes.gguf cannot be added: it is not a GGUF file.');
        assert.deepEqual(await page.evaluate(() => window.__pickedWith), { purpose: 'model' }, 'the shell\'s model panel');

        await page.evaluate((p) => (window.__dropped['Dropped.gguf'] = p), dropped);
        await dropFiles(page, ['Dropped.gguf']);
        await page.locator('#model-grid article', { hasText: 'Dropped Model' }).waitFor(WAIT);
        assert.equal(await page.locator('#attachments .chip').count(), 0, 'a model is not a chat attachment');
        const settings = JSON.parse(fs.readFileSync(path.join(host.home, 'data', 'nimbal', 'settings.json'), 'utf8'));
        assert.deepEqual(settings.modelFiles, [picked, dropped]);
        assert.deepEqual(await cardsOverflow(page), []);
        await page.locator('#model-grid article', { hasText: 'Dropped Model' }).getByRole('button', { name: 'Load' }).click();
        await page.waitForFunction(() => document.getElementById('pill-dot').className === 'dot ready', null, { timeout: 60000 });
        assert.equal(await page.locator('.demo-badge').isVisible(), false);
        assert.deepEqual(problems, []);

        // In a plain browser the button offers a path field instead.
        const plain = await openPage(t, browser);
        await openStudio(plain.page, host.base, host.session);
        await plain.page.click('[role=tab][data-tab=models]');
        await plain.page.getByRole('button', { name: 'Add model file…' }).click();
        await plain.page.fill('#model-path', notes);
        await plain.page.click('#model-path-go');
        await plain.page.waitForFunction(() => !document.getElementById('model-path-error').hidden, null, WAIT);
        assert.equal(await text(plain.page, '#model-path-error'), 'notes.gguf cannot be added: it is not a GGUF file.');
        assert.deepEqual(plain.problems, []);
    });

    await t.test('a download shows its progress, size and rate, pauses, resumes and is listed once whole', async (t) => {
        const host = await startHost(t, { env: REAL_ENV });
        const body = fs.readFileSync(writeTinyModel(path.join(tempDir(t), 'tiny.gguf'), { ctx: 64 }));
        const files = await holdingServer(t, 'Fetched.gguf', body, 200000);
        const { page, problems } = await openPage(t, browser);
        await openStudio(page, host.base, host.session);
        await page.click('[role=tab][data-tab=models]');
        await page.getByRole('button', { name: 'Download from address…' }).click();
        await page.fill('#download-url', files.url);
        await page.click('#download-go');
        const row = page.locator('#downloads .download');
        await page.waitForFunction(() => /^200 KB of 470 KB · \d+(\.\d)? [KM]?B\/s · \d+ (s|min) left$/.test(
            (document.querySelector('#downloads .download-line') || {}).textContent || ''), null, WAIT);
        assert.match(await row.locator('.progress > div').getAttribute('style'), /width: 42\.\d%/);
        assert.equal(await page.locator('#model-grid article').count(), 0, 'nothing half-written is listed');
        await row.getByRole('button', { name: 'Pause' }).click();
        await page.waitForFunction(() => /^Paused · 200 KB of 470 KB$/.test(document.querySelector('#downloads .download-line').textContent), null, WAIT);
        files.release();
        await row.getByRole('button', { name: 'Resume' }).click();
        await page.locator('#model-grid article', { hasText: 'Tiny Random Llama' }).waitFor(WAIT);
        await page.waitForFunction(() => /^Downloaded/.test(document.querySelector('#downloads .download-line').textContent), null, WAIT);
        assert.deepEqual(files.ranges, [undefined, 'bytes=200000-']);
        await row.getByRole('button', { name: 'Dismiss' }).click();
        await row.waitFor({ state: 'detached', ...WAIT });
        // A refused address is said in the sheet.
        await page.getByRole('button', { name: 'Download from address…' }).click();
        await page.fill('#download-url', 'http://example.com/model.gguf');
        await page.click('#download-go');
        await page.waitForFunction(() => !document.getElementById('download-error').hidden, null, WAIT);
        assert.equal(await text(page, '#download-error'), 'Downloads need an https address.');
        // The refusal's own 400 is the only problem.
        assert.deepEqual(problems.filter((p) => !/status of 400 .*\/api\/downloads$/.test(p)), []);
    });

    await t.test('the engine notice sits above the messages and stays dismissed; tokens out count while a reply streams; the timeline never scrolls sideways', async (t) => {
        const host = await startHost(t, { env: { NIMBAL_DEMO_TOKEN_MS: '60' } });
        const { page, problems } = await openPage(t, browser);
        await page.setViewportSize({ width: 640, height: 800 });
        await openStudio(page, host.base, host.session);
        const note = page.locator('#engine-note');
        await note.waitFor(WAIT);
        assert.match(await note.innerText(), /Real models are off/);
        const [noteBox, composer] = await Promise.all([note.boundingBox(), page.locator('#composer').boundingBox()]);
        assert.ok(noteBox.y + noteBox.height <= composer.y, 'the notice is above the message box, not over it');

        await loadFromModels(page);
        await page.click('[role=tab][data-tab=chat]');
        await page.setViewportSize({ width: 1000, height: 800 });
        await page.fill('#input', 'x'.repeat(79));
        await page.press('#input', 'Enter');
        await page.waitForFunction(() => Number(document.getElementById('tokens-out').textContent) >= 3 &&
            document.getElementById('send').textContent === 'Stop', null, WAIT);
        await page.locator('#messages .msg.assistant .meta').waitFor(WAIT);
        const final = Number(await text(page, '#tokens-out'));
        assert.match(await text(page, '#messages .msg.assistant .meta'), new RegExp(`^${final} tokens`));

        await page.setViewportSize({ width: 640, height: 800 });
        await page.click('[role=tab][data-tab=inside]');
        await page.locator('#inside-tokens .tok').first().waitFor(WAIT);
        const widths = await page.evaluate(() => {
            const pane = document.getElementById('pane-inside');
            return [pane.scrollWidth, pane.clientWidth];
        });
        assert.ok(widths[0] <= widths[1], `the Inside tab is ${widths[0]} px wide in ${widths[1]} px`);

        await page.click('[role=tab][data-tab=chat]');
        await note.getByRole('button', { name: 'Dismiss' }).click();
        await note.waitFor({ state: 'hidden', ...WAIT });
        await until(async () => Array.isArray((await host.api('GET', '/api/page-prefs')).json.dismissedNotes), 5000, 'the saved dismissal');
        await openStudio(page, host.base, host.session);
        await page.locator('#engine-card').waitFor({ state: 'attached', ...WAIT });
        await page.waitForFunction(() => document.getElementById('pill-dot').className === 'dot ready', null, WAIT);
        assert.equal(await note.isHidden(), true, 'still dismissed after a new launch of the page');
        assert.deepEqual(problems, []);
    });

    // Another studio on this computer stands for another machine: its API server is on, so its
    // key guards it. It is added, refused for a wrong key, given the right one and used; an
    // address that would travel unencrypted is asked about first and kept out on Cancel; and the
    // key is never shown nor sent back.
    await t.test('another machine is added in Settings, its models listed under its name and used; a wrong key and plain http are said', async (t) => {
        const other = await startHost(t);
        const served = (await other.api('POST', '/api/openai', { enabled: true })).json;
        const key = served.localKey;
        const host = await startHost(t);
        const { page, problems } = await openPage(t, browser);
        const bodies = [];
        page.on('response', (res) => {
            if (new URL(res.url()).pathname !== '/api/events') bodies.push(res.text().catch(() => ''));
        });
        await openStudio(page, host.base, host.session);
        await page.click('[role=tab][data-tab=settings]');
        assert.equal(await text(page, '#machines-empty'), 'No other machines yet.');
        const active = () => page.evaluate(() => document.activeElement.id);

        // By keys: the sheet opens on its first field and Escape gives the focus back.
        await page.focus('#add-machine');
        await page.keyboard.press('Enter');
        assert.equal(await active(), 'machine-address');
        await page.keyboard.press('Escape');
        await page.locator('dialog#machine-sheet[open]').waitFor({ state: 'detached', ...WAIT });
        await page.waitForFunction(() => document.activeElement.id === 'add-machine', null, WAIT);

        await page.keyboard.press('Enter');
        await page.keyboard.type('http://192.0.2.1:1/v1');
        assert.equal(await page.getAttribute('#machine-name', 'placeholder'), '192.0.2.1');
        await page.keyboard.press('Tab');
        assert.equal(await active(), 'machine-key');
        assert.equal(await page.getAttribute('#machine-key', 'type'), 'password');
        await page.keyboard.type('nb-never-sent-anywhere');
        await page.keyboard.press('Enter');
        await page.locator('dialog#machine-confirm[open]').waitFor(WAIT);
        assert.equal(await text(page, '#machine-confirm-text'),
            'Traffic to 192.0.2.1 is not encrypted. Anyone on the network can read your chats and the key. Add it anyway?');
        assert.equal(await active(), 'machine-confirm-cancel');
        await page.keyboard.press('Enter');
        await page.locator('dialog#machine-confirm[open]').waitFor({ state: 'detached', ...WAIT });
        assert.equal(await page.locator('dialog#machine-sheet[open]').count(), 1, 'the sheet stays, to mend the address');
        assert.deepEqual((await host.api('GET', '/api/machines')).json.machines, []);

        // A machine on this computer needs no question; the wrong key is said under its name.
        await page.fill('#machine-address', served.url);
        await page.fill('#machine-key', 'nb-wrong-key');
        await page.fill('#machine-name', 'Studio B');
        await page.click('#machine-go');
        await page.locator('dialog#machine-sheet[open]').waitFor({ state: 'detached', ...WAIT });
        const row = page.locator('#machine-list li', { hasText: 'Studio B' });
        assert.equal(await row.locator('.error-text').innerText(),
            'Studio B refused the key (401). Check the key in Settings, Other machines.');
        assert.equal(await row.locator('.model-path').innerText(), `http://127.0.0.1:${served.port} · Key set`);

        await row.getByRole('button', { name: 'Change key… for Studio B' }).click();
        await page.fill('#machine-new-key', key);
        await page.click('#machine-key-go');
        await page.locator('dialog#machine-key-sheet[open]').waitFor({ state: 'detached', ...WAIT });
        await page.waitForFunction(() => document.activeElement.dataset.action === 'key', null, WAIT);
        const theirs = (await (await fetch(served.url + '/models', { headers: { authorization: `Bearer ${key}` } })).json()).data;
        assert.ok(theirs.length > 0);
        await row.locator('.machine-text', { hasText: `Reachable · ${theirs.length} models` }).waitFor(WAIT);
        assert.equal(await row.locator('.error-text').count(), 0);

        // Their models, in a section under the machine's name; one is loaded and answers.
        await page.click('[role=tab][data-tab=models]');
        const section = page.locator('[data-section=machine]');
        assert.equal(await section.locator('h2').innerText(), 'On Studio B'.toUpperCase());
        assert.equal(await section.locator('article').count(), theirs.length);
        assert.equal(await page.locator('[data-section=local] article').count(), 0, 'none of them is this computer\'s');
        const card = section.locator('article', { hasText: 'Qwen2.5-7B-Instruct' });
        assert.match(await card.locator('.model-sub').innerText(), /Studio B/);
        await card.getByRole('button', { name: 'Load' }).click();
        await page.waitForFunction(() => document.getElementById('pill-dot').className === 'dot ready', null, WAIT);
        assert.match(await text(page, '#engine-card'), /Studio B/);
        await page.click('[role=tab][data-tab=chat]');
        await page.fill('#input', 'Hello from the other side');
        await page.press('#input', 'Enter');
        await page.locator('#messages .msg.assistant .meta').waitFor(WAIT);
        assert.match(await page.locator('#messages .msg.assistant').innerText(), /demo engine standing in for Qwen2\.5-7B-Instruct/);
        await page.evaluate(() => window.nimbalUI.run('switch-model'));
        await page.locator('dialog#switcher[open]').waitFor(WAIT);
        assert.equal(await page.locator('#switcher-list li', { hasText: 'on Studio B' }).count(), theirs.length);
        await page.keyboard.press('Escape');

        // The key: nowhere in the page, in no answer it was given, nor in its event stream.
        const opening = await fetch(`${host.base}/api/events`, { headers: { 'x-session-token': host.session } });
        let stream = '';
        for await (const chunk of opening.body) {
            stream += Buffer.from(chunk).toString();
            if (stream.includes('event: models')) break;
        }
        const shown = await page.evaluate(() => document.documentElement.outerHTML +
            [...document.querySelectorAll('input, textarea')].map((n) => n.value).join('\n'));
        for (const secret of [key, 'nb-wrong-key', 'nb-never-sent-anywhere']) {
            assert.ok(!shown.includes(secret), 'the page shows a key');
            assert.ok(!stream.includes(secret), 'the event stream carries a key');
            assert.ok(!(await Promise.all(bodies)).some((b) => b.includes(secret)), 'an answer carries a key');
        }
        assert.ok(stream.includes('Studio B'));

        // Gone away, its models stay listed, each marked with the machine's sentence.
        other.proc.kill('SIGKILL');
        await other.exit;
        await host.api('POST', '/api/machines/check');
        await page.click('[role=tab][data-tab=models]');
        await section.locator('.tag', { hasText: 'Unreachable' }).first().waitFor(WAIT);
        assert.equal(await section.locator('.tag', { hasText: 'Unreachable' }).count(), theirs.length);
        assert.equal(await section.locator('article .error-text').first().innerText(), 'Studio B cannot be reached: connection refused.');
        // A load there fails with that sentence, shown where a failed load is.
        await section.locator('article:not(.current)').first().getByRole('button', { name: 'Load' }).click();
        await page.waitForFunction(() => document.getElementById('pill-dot').className === 'dot error', null, WAIT);
        assert.match(await text(page, '#engine-card'), /could not load\nStudio B cannot be reached: connection refused\./);
        assert.equal(await page.getAttribute('#model-pill', 'title'), 'Studio B cannot be reached: connection refused.');

        // Its key cleared, it says so, and the focus stays in its row.
        await page.click('[role=tab][data-tab=settings]');
        await row.getByRole('button', { name: 'Clear key of Studio B' }).click();
        await row.locator('.model-path', { hasText: 'No key' }).waitFor(WAIT);
        assert.equal((await host.api('GET', '/api/machines')).json.machines[0].hasKey, false);
        await page.waitForFunction(() => document.activeElement.dataset.action === 'key', null, WAIT);
        assert.equal(await row.getByRole('button', { name: 'Set key… for Studio B' }).count(), 1);

        // Removed, it and its models are gone.
        await row.getByRole('button', { name: 'Remove Studio B' }).click();
        await page.locator('#machines-empty').waitFor(WAIT);
        assert.equal(await active(), 'add-machine');
        await page.click('[role=tab][data-tab=models]');
        await section.waitFor({ state: 'detached', ...WAIT });
        assert.deepEqual((await host.api('GET', '/api/machines')).json.machines, []);
        // The refusal's own 400 is the only problem.
        assert.deepEqual(problems.filter((p) => !/status of 400 .*\/api\/machines$/.test(p)), []);
    });

    // Off by default; on, the address other computers use is shown with the word that they
    // need the key, and off again it goes.
    await t.test('the Server tab lets other computers use the server', async (t) => {
        const host = await startHost(t);
        const { page, problems } = await openPage(t, browser);
        await openStudio(page, host.base, host.session);
        await page.click('[role=tab][data-tab=server]');
        const share = page.locator('#server-share-toggle');
        assert.equal(await share.isChecked(), false);
        assert.equal(await text(page, '#server-share-line'), 'Off: only programs on this computer can use it.');
        assert.equal(await page.locator('#server-share-facts').isHidden(), true);
        await page.click('#server-toggle + span');
        await page.waitForFunction(() => document.getElementById('server-line').textContent.startsWith('On ·'), null, WAIT);
        await page.click('#server-share-toggle + span');
        await until(async () => (await host.api('GET', '/api/openai')).json.shared === true, 5000, 'shared');
        const status = (await host.api('GET', '/api/openai')).json;
        await page.waitForFunction(() => document.getElementById('server-share-toggle').checked, null, WAIT);
        if (status.networkAddress) {
            await page.locator('#server-share-facts').waitFor(WAIT);
            assert.equal(await text(page, '#server-network-address'), status.networkAddress);
            assert.equal(await text(page, '#server-share-line'), 'On: computers on your network can use it with the key.');
            assert.match(await text(page, '#server-share-facts'), /need the key/);
            assert.equal(await page.getByRole('button', { name: 'Copy address for other computers' }).count(), 1);
        } else {
            assert.equal(await text(page, '#server-share-line'), 'On, but this computer has no network address to offer.');
        }
        await page.click('#server-share-toggle + span');
        await until(async () => (await host.api('GET', '/api/openai')).json.shared === false, 5000, 'not shared');
        await page.locator('#server-share-facts').waitFor({ state: 'hidden', ...WAIT });
        assert.deepEqual(problems, []);
    });

    // The page asks the host to look at the machines again every 30 s while it can be seen, not
    // while it is hidden, and at once on coming back when the last look is older than that.
    await t.test('the machines are looked at every 30 s while the page is seen, never while hidden', async (t) => {
        const host = await startHost(t);
        // A loopback port nothing listens on: the look fails fast, and is still a look.
        await host.api('POST', '/api/machines', { address: 'http://127.0.0.1:9/v1', name: 'Away' });
        await host.api('POST', '/api/openai', { enabled: true, shared: true });
        const { page, problems, requests } = await openPage(t, browser, {
            init: () => {
                window.__visibility = 'visible';
                Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => window.__visibility });
            },
        });
        await page.clock.install();
        await openStudio(page, host.base, host.session);
        const checks = () => requests.filter((r) => r.method === 'POST' && r.path === '/api/machines/check').length;
        const show = (state) => page.evaluate((v) => {
            window.__visibility = v;
            document.dispatchEvent(new Event('visibilitychange'));
        }, state);
        const settle = () => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
        await page.click('[role=tab][data-tab=settings]');
        await page.locator('#machine-list li', { hasText: 'Away' }).waitFor(WAIT);
        assert.equal(checks(), 0, 'the host has just looked');
        await page.clock.fastForward(29000);
        assert.equal(checks(), 0);
        await page.clock.fastForward(1500);
        await until(() => checks() === 1, 5000, 'the first look');
        await settle();
        await show('hidden');
        await page.clock.fastForward(65000);
        await settle();
        assert.equal(checks(), 1, 'no look while hidden');
        await show('visible');
        await until(() => checks() === 2, 5000, 'a look on coming back');
        await settle();
        await show('hidden');
        await page.clock.fastForward(5000);
        await show('visible');
        await settle();
        assert.equal(checks(), 2, 'no look back within 30 s of the last');
        await page.clock.fastForward(26000);
        await until(() => checks() === 3, 5000, 'the next look on time');
        assert.match(await text(page, '#machine-list li'), /^Away\n/);
        assert.equal(await page.locator('#machine-list li .error-text').innerText(), 'Away cannot be reached: connection refused.');
        await page.click('[role=tab][data-tab=models]');
        const away = page.locator('[data-section=machine]');
        assert.equal(await away.locator('h2').innerText(), 'ON AWAY');
        assert.equal(await away.locator('.error-text').innerText(), 'Away cannot be reached: connection refused.');
        assert.deepEqual(problems, []);
    });

    // Every screen and sheet the page has, in both colour schemes: nothing serious or critical
    // for a screen reader or for contrast; the lesser findings are listed for whoever reads the run.
    await t.test('every screen and sheet passes an accessibility audit in light and dark', async (t) => {
        const host = await startHost(t, { env: { NIMBAL_DEMO_LOAD_MS: '30000', NIMBAL_DEMO_TOKEN_MS: '40' } });
        // Two other machines: one that answers, with its key, and one that cannot be reached.
        const other = await startHost(t);
        const served = (await other.api('POST', '/api/openai', { enabled: true })).json;
        await host.api('POST', '/api/machines', { address: served.url, key: served.localKey, name: 'Studio B' });
        await host.api('POST', '/api/machines', { address: 'http://127.0.0.1:9/v1', name: 'Away' });
        const { page, problems } = await openPage(t, browser, { init: NATIVE_STUB });
        const found = [];
        const check = async (scheme, where) => {
            for (const v of await audit(page)) found.push({ scheme, where, ...v });
        };
        const sheet = async (scheme, command, id) => {
            await page.evaluate((c) => window.nimbalUI.run(c), command);
            await page.locator(`dialog#${id}[open]`).waitFor(WAIT);
            await check(scheme, `sheet ${id}`);
            await page.keyboard.press('Escape');
            await page.locator(`dialog#${id}[open]`).waitFor({ state: 'detached', ...WAIT });
        };
        for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            await openStudio(page, host.base, host.session);
            assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), scheme);
            for (const tab of ['chat', 'models', 'server', 'settings', 'inside']) {
                await page.click(`[role=tab][data-tab=${tab}]`);
                await page.locator(`#pane-${tab}`).waitFor(WAIT);
                await check(scheme, `tab ${tab}`);
            }
            await page.evaluate(() => window.nimbalUI.run('welcome'));
            for (let step = 0; step < 3; step++) {
                await page.locator(`#welcome .welcome-step[data-step="${step}"]`).waitFor(WAIT);
                await check(scheme, `welcome step ${step}`);
                await page.click('#welcome-next');
            }
            await page.locator('dialog#welcome[open]').waitFor({ state: 'detached', ...WAIT });
            await sheet(scheme, 'palette', 'palette');
            await sheet(scheme, 'switch-model', 'switcher');
            await sheet(scheme, 'load-options', 'load-options');
            await page.click('[role=tab][data-tab=models]');
            // The path sheet is what a plain browser offers instead of the file chooser.
            await page.evaluate(() => document.getElementById('model-path-sheet').showModal());
            await check(scheme, 'sheet model-path-sheet');
            await page.keyboard.press('Escape');
            await page.click('#download-model');
            await page.locator('dialog#download-sheet[open]').waitFor(WAIT);
            await check(scheme, 'sheet download-sheet');
            await page.keyboard.press('Escape');
            // The machines' sheets: adding one, the question about plain http, and a key.
            await page.click('[role=tab][data-tab=settings]');
            await page.click('#add-machine');
            await page.locator('dialog#machine-sheet[open]').waitFor(WAIT);
            await check(scheme, 'sheet machine-sheet');
            await page.fill('#machine-address', 'http://192.0.2.1:1/v1');
            await page.click('#machine-go');
            await page.locator('dialog#machine-confirm[open]').waitFor(WAIT);
            await check(scheme, 'sheet machine-confirm');
            await page.keyboard.press('Escape');
            await page.keyboard.press('Escape');
            await page.getByRole('button', { name: 'Change key… for Studio B' }).click();
            await page.locator('dialog#machine-key-sheet[open]').waitFor(WAIT);
            await check(scheme, 'sheet machine-key-sheet');
            await page.keyboard.press('Escape');
            await page.click('[role=tab][data-tab=models]');
            // A load in progress, on the Models tab and in the title bar.
            await host.api('POST', '/api/load', { id: QWEN });
            await page.waitForFunction(() => document.getElementById('pill-dot').className === 'dot loading', null, WAIT);
            await check(scheme, 'models while loading');
            await host.api('POST', '/api/unload', {});
            await page.waitForFunction(() => document.getElementById('pill-dot').className !== 'dot loading', null, WAIT);
        }
        // A chat with a streamed reply, and the chat's own sheets, in both schemes.
        const fast = await startHost(t, { env: { NIMBAL_DEMO_TOKEN_MS: '5' } });
        for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme });
            await openStudio(page, fast.base, fast.session);
            if (scheme === 'light') {
                await loadFromModels(page);
                await page.click('[role=tab][data-tab=chat]');
                await page.fill('#input', 'How does streaming work?');
                await page.press('#input', 'Enter');
            }
            await page.click('[role=tab][data-tab=chat]');
            await page.locator('#messages .msg.assistant .meta').waitFor(WAIT);
            await check(scheme, 'chat with a reply');
            await sheet(scheme, 'rename-chat', 'rename');
            await sheet(scheme, 'delete-chat', 'confirm-delete');
        }
        const lesser = found.filter((v) => !['serious', 'critical'].includes(v.impact));
        if (lesser.length) console.log('accessibility findings of lesser impact:\n' + lesser.map((v) => `${v.scheme} ${v.where}: ${v.impact} ${v.id} (${v.help}) ${v.nodes.join('; ')}`).join('\n'));
        const grave = found.filter((v) => ['serious', 'critical'].includes(v.impact));
        const count = (impact) => new Set(grave.filter((v) => v.impact === impact).flatMap((v) => v.nodes.map((n) => v.id + n.split(':')[0]))).size;
        console.log(`serious: ${count('serious')} distinct nodes, critical: ${count('critical')} distinct nodes`);
        assert.deepEqual(grave.map((v) => `${v.scheme} ${v.where}: ${v.impact} ${v.id} ${v.nodes.join('; ')}`), []);
        assert.deepEqual(problems.filter((p) => !/status of 4\d\d/.test(p)), []);
    });

    // Keys only, from the welcome sheet to a loaded model and a finished reply, then the
    // settings' switches: each stop is the expected control, visible, and shows its focus.
    await t.test('the page is used from start to reply with the keyboard alone', async (t) => {
        const host = await startHost(t, { env: { NIMBAL_DEMO_LOAD_MS: '1200', NIMBAL_DEMO_TOKEN_MS: '10' } });
        const { page, problems } = await openPage(t, browser, {
            init: () => {
                const ok = (v) => () => Promise.resolve(v);
                window.__prefs = [];
                const prefs = { keepRunningInMenuBar: true, openAtLogin: false, updateAutomatically: false };
                window.nimbal = {
                    native: true, timing: () => {}, themeChanged: () => {}, apiStatusChanged: ok(true), welcomeDone: () => {},
                    prefs: () => Promise.resolve({ ...prefs }),
                    setPref: (key, value) => {
                        window.__prefs.push([key, value]);
                        prefs[key] = value;
                        return Promise.resolve({ prefs: { ...prefs } });
                    },
                };
            },
        });
        await page.emulateMedia({ reducedMotion: 'reduce' });
        await openStudio(page, host.base, host.session);
        // The focused node: what it is, and whether it is seen and marked.
        const focused = () => page.evaluate(() => {
            const node = document.activeElement;
            const ring = node.closest('.switch') ? node.nextElementSibling : node;
            const style = getComputedStyle(ring);
            return {
                id: node.id, tab: node.dataset.tab || null, pref: node.dataset.pref || null, tag: node.tagName,
                command: node.dataset.command || null,
                checked: node.checked, selected: node.getAttribute('aria-selected'),
                shown: ring.getClientRects().length > 0 && !node.closest('[hidden]'),
                ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
            };
        });
        const press = async (key) => {
            await page.keyboard.press(key);
            // A sheet hands the focus back once it has closed: a moment to settle, no more.
            await page.waitForFunction(() => {
                const node = document.activeElement;
                return node && node !== document.body && node.getClientRects().length > 0;
            }, null, { timeout: 2000 }).catch(() => {});
            const now = await focused();
            assert.notEqual(now.tag, 'BODY', `focus lost to the body after ${key}`);
            assert.equal(now.shown, true, `${key} reached a hidden node ${JSON.stringify(now)}`);
            assert.equal(now.ring, true, `${key} reached a node with no focus ring ${JSON.stringify(now)}`);
            return now;
        };
        // Tabs (or Shift+Tabs) to the first stop that matches, each stop on the way checked.
        const tabTo = async (match, key = 'Tab') => {
            const seen = [];
            for (let i = 0; i < 40; i++) {
                const now = await press(key);
                seen.push(now.id || now.tab || now.pref || now.tag);
                if (match(now)) return now;
            }
            throw new Error(`never reached: ${seen.join(' ')}`);
        };
        const announced = (re) => page.waitForFunction((src) => new RegExp(src).test(document.getElementById('announcer').textContent), re.source, WAIT);

        await page.evaluate(() => window.nimbalUI.run('welcome'));
        await page.locator('dialog#welcome[open]').waitFor(WAIT);
        assert.equal((await focused()).id, 'welcome-next');
        for (const step of [1, 2]) {
            assert.equal((await press('Enter')).id, 'welcome-next');
            await page.locator(`#welcome .welcome-step[data-step="${step}"]`).waitFor(WAIT);
        }
        await press('Enter');
        await page.locator('dialog#welcome[open]').waitFor({ state: 'detached', ...WAIT });
        assert.equal((await focused()).id, 'input', 'the closed sheet leaves the focus in the message box');

        // The model pill opens the switcher; Escape closes it and the pill has the focus again.
        await tabTo((f) => f.id === 'model-pill', 'Shift+Tab');
        assert.equal((await press('Enter')).id, 'switcher-filter');
        assert.equal((await press('Escape')).id, 'model-pill');
        await page.locator('dialog#switcher[open]').waitFor({ state: 'detached', ...WAIT });
        await press('Enter');
        await page.keyboard.type('Qwen2.5-7B');
        await press('ArrowDown');
        await press('ArrowUp');
        assert.equal((await press('Enter')).id, 'model-pill');
        await announced(/^Loading Qwen2\.5-7B-Instruct/);
        // Asked for less motion, the loading dot holds still.
        assert.deepEqual(await page.evaluate(() => {
            const dot = document.getElementById('pill-dot');
            return [dot.className, getComputedStyle(dot).animationName];
        }), ['dot loading', 'none']);
        await announced(/^Qwen2\.5-7B-Instruct is ready$/);
        assert.equal((await focused()).id, 'model-pill');

        await tabTo((f) => f.id === 'input');
        await page.keyboard.type('Hello there');
        assert.equal((await press('Enter')).id, 'input');
        await page.locator('#messages .msg.assistant .meta').waitFor(WAIT);
        await announced(/^Reply finished, \d+ tokens$/);

        // Deleting the chat hides the button that opened the sheet: the focus goes to the
        // message box, not to the body.
        await tabTo((f) => f.command === 'delete-chat', 'Shift+Tab');
        assert.equal((await press('Enter')).id, 'delete-cancel');
        assert.equal((await press('Tab')).id, 'delete-go');
        await press('Enter');
        await page.locator('dialog#confirm-delete[open]').waitFor({ state: 'detached', ...WAIT });
        await page.locator('#messages .msg.assistant').waitFor({ state: 'detached', ...WAIT });
        assert.equal((await focused()).id, 'input');

        // The tab strip is one stop; the arrows, Home and End move along it.
        assert.equal((await tabTo((f) => f.tab !== null, 'Shift+Tab')).tab, 'chat');
        const steps = [['ArrowRight', 'models'], ['End', 'inside'], ['ArrowRight', 'chat'], ['ArrowLeft', 'inside'], ['Home', 'chat'], ['ArrowLeft', 'inside'], ['ArrowLeft', 'settings']];
        for (const [key, tab] of steps) {
            const now = await press(key);
            assert.deepEqual([now.tab, now.selected], [tab, 'true'], key);
            assert.equal(await page.locator(`#pane-${tab}`).isVisible(), true, key);
        }
        // Into the settings pane: the switches toggle with Space and say so to the shell.
        const first = await tabTo((f) => f.pref !== null);
        assert.deepEqual([first.pref, first.checked], ['keepRunningInMenuBar', true]);
        assert.equal((await press('Space')).checked, false);
        const next = await press('Tab');
        assert.deepEqual([next.pref, next.checked], ['openAtLogin', false]);
        assert.equal((await press('Space')).checked, true);
        await page.waitForFunction(() => window.__prefs.length >= 2, null, WAIT);
        assert.deepEqual(await page.evaluate(() => window.__prefs.slice(0, 2)), [['keepRunningInMenuBar', false], ['openAtLogin', true]]);
        const server = await tabTo((f) => f.id === 'settings-server-toggle');
        assert.equal(server.checked, false);
        await press('Space');
        await page.waitForFunction(() => document.getElementById('settings-server-line').textContent.startsWith('On'), null, WAIT);
        assert.equal((await focused()).id, 'settings-server-toggle');
        assert.deepEqual(problems, []);
    });

    await t.test('a dropped stream is reopened with growing pauses, and nothing typed is lost', async (t) => {
        const host = await startHost(t);
        const relay = await startRelay(t, host.port);
        const { page, problems } = await openPage(t, browser);
        await openStudio(page, relay.base, host.session);
        await page.click('[role=tab][data-tab=server]');
        await page.waitForFunction(() => document.getElementById('server-line').textContent === 'Off', null, WAIT);
        await page.click('[role=tab][data-tab=chat]');
        await page.fill('#input', 'half a thought');

        const cutAt = Date.now();
        relay.cut();
        await page.locator('#link-state').waitFor({ state: 'visible', ...WAIT });
        assert.equal(await text(page, '#link-state'), 'Reconnecting…');
        // Several refused attempts, each pause longer than the one before.
        await until(() => relay.accepted.filter((at) => at > cutAt).length >= 3, 20000, 'three attempts');
        const tries = relay.accepted.filter((at) => at > cutAt);
        const gaps = tries.slice(1).map((at, i) => at - tries[i]);
        assert.ok(gaps.every((g) => g >= 400), `gaps ${gaps}`);
        assert.ok(gaps[gaps.length - 1] >= 1.5 * gaps[0], `gaps ${gaps}`);

        // What changed meanwhile arrives with the new stream.
        await host.api('POST', '/api/openai', { enabled: true });
        relay.release();
        await page.locator('#link-state').waitFor({ state: 'hidden', timeout: 30000 });
        await page.click('[role=tab][data-tab=server]');
        await page.waitForFunction(() => document.getElementById('server-line').textContent.startsWith('On ·'), null, WAIT);
        await page.click('[role=tab][data-tab=chat]');
        assert.equal(await page.inputValue('#input'), 'half a thought');
        // Only the refused connections themselves may be reported.
        assert.deepEqual(problems.filter((p) => !/net::ERR_|Failed to load resource/.test(p)), []);
    });
});

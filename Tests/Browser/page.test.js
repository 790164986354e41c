'use strict';
// The studio page in Debian's chromium against a real host on loopback.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startHost, until } = require('../../host/test/harness.inc');
const { launchChromium, openPage, openStudio, startRelay } = require('./support');

const QWEN = 'Qwen/Qwen2.5-7B-Instruct-GGUF';
const WAIT = { timeout: 20000 };

const text = (page, selector) => page.locator(selector).innerText();

// Loads a model from the Models tab and waits until the pill says it is ready.
async function loadFromModels(page, name = 'Qwen2.5-7B-Instruct') {
    await page.click('[role=tab][data-tab=models]');
    await page.locator('#model-grid article', { hasText: name }).getByRole('button', { name: 'Load' }).click();
    await page.waitForFunction(() => document.getElementById('pill-dot').className === 'dot ready', null, WAIT);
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
        assert.equal(saved.chats[0].messages.length, 2);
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
        // A copy that does not update itself: the automatic switch is off, disabled, and says why.
        const automatic = withNative.page.locator('[data-pref=updateAutomatically]');
        assert.equal(await automatic.isChecked(), false);
        assert.equal(await automatic.isDisabled(), true);
        assert.equal(await withNative.page.locator('[data-pref=keepRunningInMenuBar]').isDisabled(), false);
        assert.equal(await withNative.page.locator('#update-line').textContent(),
            'Nimbal is updated by your package manager.');
        assert.deepEqual(withNative.problems, []);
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

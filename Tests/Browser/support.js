'use strict';
// Chromium from the system, driven by playwright-core, against real hosts on loopback.
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { chromium } = require('playwright-core');

const FLAGS = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
];

function findOnPath(names) {
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        for (const name of names) {
            const file = path.join(dir, name);
            try {
                fs.accessSync(file, fs.constants.X_OK);
                return file;
            } catch {
                // not here
            }
        }
    }
    return null;
}

// Resolves with a browser, or with { skip } naming why chromium cannot start here. Each launch
// gets a fresh profile of its own; the sandbox is left out only for root, where it cannot work.
async function launchChromium() {
    const executablePath = findOnPath(['chromium', 'chromium-browser']);
    if (!executablePath) return { skip: 'chromium is not on PATH' };
    try {
        const browser = await chromium.launch({
            executablePath,
            headless: true,
            args: FLAGS,
            chromiumSandbox: process.getuid && process.getuid() !== 0,
            timeout: 60000,
        });
        return { browser };
    } catch (err) {
        return { skip: `chromium cannot start (${String(err.message).split('\n')[0]})` };
    }
}

// A page with its console watched: `problems` collects console errors and uncaught exceptions.
async function openPage(t, browser, { init } = {}) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    t.after(() => context.close());
    if (init) await context.addInitScript(init);
    const page = await context.newPage();
    const problems = [];
    page.on('console', (msg) => {
        if (msg.type() === 'error') problems.push(`console: ${msg.text()} ${msg.location().url}`);
    });
    page.on('pageerror', (err) => problems.push(`exception: ${err.message}`));
    const requests = [];
    page.on('request', (req) => requests.push({ method: req.method(), path: new URL(req.url()).pathname, at: Date.now() }));
    return { page, problems, requests };
}

// Opens the studio with the host's session and waits for its boot promise.
async function openStudio(page, base, session) {
    const response = await page.goto(`${base}/?session=${encodeURIComponent(session)}`);
    const booted = await page.evaluate(() => window.nimbalBooted);
    return { response, booted };
}

// A loopback relay in front of a host, so a test can cut the page's connections and refuse new
// ones for a while, as when the host's streams go away and come back.
async function startRelay(t, port) {
    const sockets = new Set();
    const relay = { held: false, accepted: [] };
    const server = net.createServer((client) => {
        relay.accepted.push(Date.now());
        if (relay.held) {
            client.destroy();
            return;
        }
        const upstream = net.connect(port, '127.0.0.1');
        for (const s of [client, upstream]) {
            sockets.add(s);
            s.on('close', () => sockets.delete(s));
            s.on('error', () => {});
        }
        client.pipe(upstream);
        upstream.pipe(client);
        client.on('close', () => upstream.destroy());
        upstream.on('close', () => client.destroy());
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    relay.base = `http://127.0.0.1:${server.address().port}`;
    // Cuts every open connection and refuses new ones until `release`.
    relay.cut = () => {
        relay.held = true;
        for (const s of sockets) s.destroy();
    };
    relay.release = () => {
        relay.held = false;
    };
    t.after(() => {
        for (const s of sockets) s.destroy();
        return new Promise((resolve) => server.close(resolve));
    });
    return relay;
}

// axe-core from this package's own node_modules, injected into a page to audit what it shows.
const AXE = require.resolve('axe-core/axe.min.js');

// Audits the page as it stands; resolves with its violations, each with the nodes it found.
async function audit(page) {
    if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: AXE });
    return page.evaluate(async () => {
        const result = await window.axe.run(document, { resultTypes: ['violations'] });
        return result.violations.map((v) => ({
            id: v.id, impact: v.impact, help: v.help,
            nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.split('\n').slice(1).join(' ').trim()}`),
        }));
    });
}

module.exports = { launchChromium, openPage, openStudio, startRelay, audit };

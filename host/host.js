'use strict';
// The studio's backend host. It serves the page and the /api table on a free loopback port,
// prints one NIMBAL_READY line for the shell, and quits when its stdin closes or on SIGTERM.
const http = require('node:http');
const path = require('node:path');
const crypto = require('node:crypto');
const { readProduct, dataDirFor, makeDataDir } = require('./lib/product');
const { DemoEngine } = require('./lib/engine');
const { LlamaEngine } = require('./lib/llama-engine');
const { LocalModels } = require('./lib/local-models');
const { StudioEngine } = require('./lib/studio-engine');
const { OpenAIServer } = require('./lib/openai-server');
const { StudioServer, CONNECTION_LIMITS } = require('./lib/studio-server');
const { boundConnections } = require('./lib/http-util');
const { PageStore } = require('./lib/page-store');
const { Downloads } = require('./lib/downloads');
const { Machines } = require('./lib/machines');
const { MachineEngine } = require('./lib/machine-engine');

function log(line) {
    process.stderr.write(line + '\n');
}

function msFromEnv(name, fallback) {
    const n = Number(process.env[name]);
    return Number.isFinite(n) && n > 0 ? n : fallback;
}

async function main() {
    // A developer's trace of the event loop: every 100 ms, the longest the loop was held up in
    // that time (ms, with the wall clock), so a benchmark can tell a long scan from a blocking one.
    if (process.env.NIMBAL_TRACE_LOOP === '1') {
        const delay = require('node:perf_hooks').monitorEventLoopDelay({ resolution: 5 });
        delay.enable();
        setInterval(() => {
            log(`[loop] longest stall ${(delay.max / 1e6).toFixed(1)} ms at ${Date.now()}`);
            delay.reset();
        }, 100).unref();
    }
    const root = __dirname;
    const product = readProduct(root);
    const dataDir = dataDirFor(product);
    makeDataDir(dataDir);
    const session = crypto.randomBytes(32).toString('base64url');
    const generatingLines = process.env.NIMBAL_GENERATING_LINES === '1';

    const demo = new DemoEngine({
        loadMs: msFromEnv('NIMBAL_DEMO_LOAD_MS', 3000),
        tokenMs: msFromEnv('NIMBAL_DEMO_TOKEN_MS', 33),
        drafterMs: msFromEnv('NIMBAL_DEMO_DRAFTER_MS', 8000),
        replyTokens: Math.trunc(Number(process.env.NIMBAL_DEMO_REPLY_TOKENS)) || 0,
    });
    const local = new LocalModels(dataDir, { log });
    const llama = new LlamaEngine({ log });
    // For the demo engine's own tests and demonstrations: real models are not tried.
    if (process.env.NIMBAL_ENGINE === 'demo') llama.problem = 'Real models are off for this run (NIMBAL_ENGINE=demo), so the demo engine answers.';
    const machines = new Machines({ dataDir, log, timeoutMs: msFromEnv('NIMBAL_MACHINE_TIMEOUT_MS', undefined) });
    const engine = new StudioEngine({ demo, llama, local, machine: new MachineEngine({ machines, log }) });
    // Neither delays the ready line. Whether llama.cpp opens decides whether the demo engine
    // is offered at all, so it is opened with or without model files. Opening it holds this
    // thread for a few hundred milliseconds, which a launch needs for serving the page: it is
    // opened once the page has its files and first values (its event stream opens last), as soon
    // as something needs the engine, or a while after a launch without a page.
    engine.startIn(msFromEnv('NIMBAL_ENGINE_OPEN_MS', 2000));
    local.scan().catch((err) => log('could not list the model files: ' + err.message));
    // Once at launch, so the other machines' models are known; later checks are the page's.
    machines.check().catch((err) => log('could not check the other machines: ' + err.message));
    const downloads = new Downloads({ folder: () => local.modelsFolder(), log });
    if (generatingLines) {
        engine.on('generation', (on) => process.stdout.write(`NIMBAL_GENERATING ${on ? 'true' : 'false'}\n`));
    }
    let studio;
    // Its changes are its own status (each request counts); a load it asks for is the engine's.
    const api = new OpenAIServer({ engine, dataDir, log, onChange: () => studio && studio.changed(['server']) });
    await api.start();

    studio = new StudioServer({
        engine,
        api,
        store: new PageStore(dataDir),
        session,
        publicDir: path.join(root, 'public'),
        info: { name: product.name, lab: product.lab, build: process.env.NIMBAL_BUILD || null },
        local,
        downloads,
        machines,
        log,
        heartbeatMs: msFromEnv('NIMBAL_EVENTS_HEARTBEAT_MS', 30000),
        onEventsOpened: () => engine.start(),
    });
    const handle = studio.handler();
    // A developer's trace of when each request arrives (wall clock, ms): how a launch is timed
    // from outside. The path only, never the query, which holds the session.
    const trace = process.env.NIMBAL_TRACE_REQUESTS === '1';
    const server = http.createServer(trace ? (req, res) => {
        log(`[request] ${req.method} ${String(req.url).split('?')[0]} at ${Date.now()}`);
        handle(req, res);
    } : handle);
    // A test's shorter deadline for the first headers (NIMBAL_HEADERS_TIMEOUT_MS).
    boundConnections(server, { ...CONNECTION_LIMITS, headersTimeoutMs: msFromEnv('NIMBAL_HEADERS_TIMEOUT_MS', CONNECTION_LIMITS.headersTimeoutMs) });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => {
            server.removeListener('error', reject);
            resolve();
        });
    });
    // Later failures (out of descriptors while accepting, say) are logged, not fatal.
    server.on('error', (err) => log('studio server: ' + err.message));
    const port = server.address().port;

    let stopping = false;
    const stop = (why) => {
        if (stopping) return;
        stopping = true;
        log(`stopping (${why})`);
        engine.close();
        downloads.close();
        studio.close();
        server.close();
        server.closeAllConnections();
        api.close().finally(() => process.exit(0));
        // Never linger past the shell's 4 second grace period.
        setTimeout(() => process.exit(0), 1500).unref();
    };
    process.stdin.on('end', () => stop('stdin closed'));
    process.stdin.on('close', () => stop('stdin closed'));
    process.stdin.on('error', () => stop('stdin failed'));
    process.stdin.resume();
    for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => stop(sig));

    const ready = { port, api: api.status(), dataDir, session };
    process.stdout.write('NIMBAL_READY ' + JSON.stringify(ready) + '\n');
    log(`${product.name} host serving on 127.0.0.1:${port}`);
    // The page address holds the session, so it is shown only to a person at a terminal, never
    // to a pipe that ends up in a log.
    if (process.stderr.isTTY) log(`Open the studio: http://127.0.0.1:${port}/?session=${session}`);
}

main().catch((err) => {
    log('host failed to start: ' + (err && err.stack ? err.stack : err));
    process.exit(1);
});

'use strict';
// The API server as the official OpenAI client sees it, answered by real llama.cpp on the tiny
// random model the repository's script writes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { OpenAI, NotFoundError, BadRequestError, AuthenticationError } = require('openai');
const { startHost, tempDir } = require('./harness.inc');
const { writeTinyModel } = require('../../scripts/make-tiny-gguf');
const { runtimeProblem, chatHistory } = require('../lib/llama-engine');

// On a Node.js too old for llama.cpp these cannot run; `make test` uses the bundle's Node.js 20.
const REAL = { skip: runtimeProblem() };
const CONTEXT = 256;

// The tokenizer's own counts, from the same model file loaded here.
async function referenceTokenizer(t, file) {
    const { getLlama, LlamaChat } = await import('node-llama-cpp');
    const llama = await getLlama({ build: 'never', gpu: false, maxThreads: 1, progressLogs: false });
    const model = await llama.loadModel({ modelPath: file, gpuLayers: 0 });
    const context = await model.createContext({ contextSize: CONTEXT, threads: 1 });
    const chat = new LlamaChat({ contextSequence: context.getSequence() });
    t.after(async () => {
        chat.dispose();
        await context.dispose();
        await model.dispose();
    });
    return {
        text: (s) => model.tokenize(s).length,
        chat: (messages) => chat.chatWrapper.generateContextState({ chatHistory: chatHistory(messages) })
            .contextText.tokenize(model.tokenizer).length,
    };
}

async function streamed(stream) {
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    return chunks;
}

test('an OpenAI client lists the models that can answer, chats and completes whole and streamed, ' +
     'with the tokenizer\'s counts, stop texts and token limits, and is refused models that cannot answer', REAL, async (t) => {
    const home = tempDir(t);
    const folder = path.join(home, 'data', 'nimbal', 'models');
    const tiny = writeTinyModel(path.join(folder, 'tiny.gguf'), { ctx: CONTEXT });
    writeTinyModel(path.join(folder, 'other.gguf'), { ctx: CONTEXT, seed: 2, name: 'Other Tiny' });
    fs.writeFileSync(path.join(folder, 'notes.gguf'), 'These are my notes, not a model.\n');
    const id = (name) => 'local:' + path.join(folder, name);
    const host = await startHost(t, { home, env: { NIMBAL_LLAMA_THREADS: '2', NIMBAL_ENGINE: undefined } });
    const api = (await host.api('POST', '/api/openai', { enabled: true })).json;
    const client = new OpenAI({ baseURL: api.url, apiKey: api.localKey, maxRetries: 0 });
    const count = await referenceTokenizer(t, tiny);

    // Only the model files that can run: no demo model, no file that is not a model.
    const listed = (await client.models.list()).data.map((m) => m.id);
    assert.deepEqual(listed.sort(), [id('other.gguf'), id('tiny.gguf')].sort());
    assert.equal((await client.models.retrieve(id('tiny.gguf'))).id, id('tiny.gguf'));

    const messages = [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'Hello there' }];
    for (const model of ['no-such-model', 'mistral-7b-instruct-v0.3.Q5_K_M.gguf', id('notes.gguf')]) {
        await assert.rejects(client.chat.completions.create({ model, messages }), (err) => {
            assert.ok(err instanceof NotFoundError, model + ': ' + err);
            assert.equal(err.code, 'model_not_found');
            return true;
        });
    }
    await assert.rejects(client.completions.create({ model: id('tiny.gguf'), prompt: 'x', temperature: 'hot' }),
        (err) => err instanceof BadRequestError && err.param === 'temperature');
    const stranger = new OpenAI({ baseURL: api.url, apiKey: 'nb-wrong', maxRetries: 0 });
    await assert.rejects(stranger.models.list(), AuthenticationError);
    assert.equal((await host.state()).status, 'idle', 'nothing was loaded for a refused request');

    // Chat, whole: the model is loaded on request and its tokenizer counts the prompt as read.
    const whole = await client.chat.completions.create({ model: id('tiny.gguf'), messages, max_tokens: 8 });
    assert.equal((await host.state()).model.id, id('tiny.gguf'));
    assert.equal(whole.model, id('tiny.gguf'));
    assert.equal(whole.choices[0].finish_reason, 'length');
    assert.equal(typeof whole.choices[0].message.content, 'string');
    assert.deepEqual(whole.usage, { prompt_tokens: count.chat(messages), completion_tokens: 8, total_tokens: count.chat(messages) + 8 });

    // Chat, streamed, with the usage at the end.
    const chunks = await streamed(await client.chat.completions.create({
        model: id('tiny.gguf'), messages, max_tokens: 5, stream: true, stream_options: { include_usage: true } }));
    assert.equal(chunks[0].choices[0].delta.role, 'assistant');
    assert.equal(chunks.filter((c) => c.choices.length && typeof c.choices[0].delta.content === 'string').length, 1 + 5);
    assert.equal(chunks.find((c) => c.choices.length && c.choices[0].finish_reason).choices[0].finish_reason, 'length');
    assert.deepEqual(chunks[chunks.length - 1].usage, { prompt_tokens: count.chat(messages), completion_tokens: 5, total_tokens: count.chat(messages) + 5 });

    // Completions, whole and streamed, greedy so the two say the same; the prompt counted by the
    // tokenizer (sixteen tokens, where a count of words would say four).
    const prompt = 'Once upon a time';
    const greedy = { model: id('tiny.gguf'), prompt, max_tokens: 16, temperature: 0 };
    const text = await client.completions.create(greedy);
    assert.equal(text.object, 'text_completion');
    assert.equal(text.choices[0].finish_reason, 'length');
    assert.deepEqual(text.usage, { prompt_tokens: count.text(prompt), completion_tokens: 16, total_tokens: count.text(prompt) + 16 });
    assert.notEqual(count.text(prompt), 4);
    const pieces = await streamed(await client.completions.create({ ...greedy, stream: true }));
    assert.equal(pieces.length, 16 + 1, 'one chunk per token and the last one');
    assert.equal(pieces.map((c) => c.choices[0].text).join(''), text.choices[0].text);
    assert.equal(pieces[pieces.length - 1].choices[0].finish_reason, 'length');

    // A stop text ends the reply before it.
    const full = text.choices[0].text;
    const at = [...full].findIndex((c, i) => i > 0 && /[!-~]/.test(c));
    assert.ok(at > 0, 'the reply holds a printable character: ' + JSON.stringify(full));
    const stop = [...full][at];
    const cut = await client.completions.create({ ...greedy, stop: [stop] });
    assert.equal(cut.choices[0].text, full.slice(0, full.indexOf(stop)));
    assert.equal(cut.choices[0].finish_reason, 'stop');
    assert.ok(cut.usage.completion_tokens < 16, String(cut.usage.completion_tokens));

    // The other model is loaded in its place on request.
    const second = await client.completions.create({ model: id('other.gguf'), prompt, max_tokens: 3 });
    assert.equal(second.model, id('other.gguf'));
    assert.equal(second.usage.completion_tokens, 3);
    assert.equal((await host.state()).model.id, id('other.gguf'));
});

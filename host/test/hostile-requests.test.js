'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startHost, rawRequest } = require('./harness.inc');

// One request as bytes: a request line, extra header lines and a body.
function request(line, headers = [], body = '') {
    const head = [line, 'Host: 127.0.0.1', 'Connection: close', ...headers];
    if (body !== '' && !headers.some((h) => /^(content-length|transfer-encoding):/i.test(h))) {
        head.push(`Content-Length: ${Buffer.byteLength(body, 'latin1')}`);
    }
    return Buffer.from(head.join('\r\n') + '\r\n\r\n' + body, 'latin1');
}

test('malformed requests to either server are refused and the host keeps serving', async (t) => {
    const host = await startHost(t);
    const api = (await host.api('POST', '/api/openai', { enabled: true })).json;
    const session = `x-session-token: ${host.session}`;
    const key = `Authorization: Bearer ${api.localKey}`;
    const json = 'Content-Type: application/json';
    // [server, bytes, expected status (null: the client left before any reply), options]
    const cases = [
        // Request lines a URL parser chokes on, with and without the key or the session.
        ['api', request('GET //[ HTTP/1.1'), 401],
        ['api', request('GET //[ HTTP/1.1', [key]), 404],
        ['api', request('POST //[ HTTP/1.1', [key, json], '{}'), 404],
        ['api', request('GET http://[/v1/models HTTP/1.1', [key]), 400],
        ['api', request('GET //a:b@[::1/v1/models HTTP/1.1', [key]), 404],
        ['api', request('GET /v1/%zz HTTP/1.1', [key]), 400],
        ['studio', request('GET //[ HTTP/1.1'), 404],
        ['studio', request('GET //[ HTTP/1.1', [session]), 404],
        ['studio', request('GET http://[/api/state HTTP/1.1', [session]), 400],
        // What the HTTP parser itself refuses.
        ['api', Buffer.from('GARBAGE\r\n\r\n'), 400],
        ['studio', Buffer.from('GARBAGE\r\n\r\n'), 400],
        ['api', Buffer.from('GET /v1/models HTTP/1.1\r\nConnection: close\r\n\r\n'), 400],
        ['studio', request('GET /api/state HTTP/1.1', ['Content-Length: abc', session]), 400],
        ['api', request('POST /v1/chat/completions HTTP/1.1', [key, 'Content-Length: 2', 'Content-Length: 3'], '{}'), 400],
        ['studio', request('GET /api/state HTTP/1.1', [session, 'X-Long: ' + 'a'.repeat(20000)]), 431],
        // Headers the servers read themselves.
        ['api', request('GET /v1/models HTTP/1.1', ['Authorization: Bearer \xff\xfe']), 401],
        ['api', request('GET /v1/models HTTP/1.1', ['Authorization: Bearer']), 401],
        ['studio', request('GET /api/state HTTP/1.1', ['x-session-token: \xff', session]), 401],
        // Bodies.
        ['api', request('POST /v1/chat/completions HTTP/1.1', [key, json], '{"messages":'), 400],
        ['api', request('POST /v1/chat/completions HTTP/1.1', [key, json], '\xff\xfe{}'), 400],
        ['api', request('POST /v1/chat/completions HTTP/1.1', [key, json], '[]'), 400],
        ['api', request('POST /v1/chat/completions HTTP/1.1', [key, json], '{"messages":[null,7,{"content":{}}],"max_tokens":1e999}'), 400],
        ['api', request('POST /v1/chat/completions HTTP/1.1', [key, 'Transfer-Encoding: chunked'], 'zz\r\n{}\r\n0\r\n\r\n'), 400],
        ['api', request('POST /v1/chat/completions HTTP/1.1', [key, 'Content-Length: 100'], '{"mess'), null, { hangUp: true }],
        ['studio', request('POST /api/load HTTP/1.1', [session, json], '{"id":{"toString":1}}'), 400],
        ['studio', request('POST /api/page-prefs HTTP/1.1', [session, json], '{"__proto__":{"theme":1}}'), 400],
        ['studio', request('POST /api/documents HTTP/1.1', [session, json], '{"paths":[null]}'), 400],
        ['studio', request('PUT /api/chats/c HTTP/1.1', [session, json], '{"messages":'), 400],
        ['studio', request('POST /api/chat HTTP/1.1', [session, 'Transfer-Encoding: chunked'], 'zz\r\n'), 400],
        ['studio', request('POST /api/chat HTTP/1.1', [session, 'Content-Length: 100'], '{"mess'), null, { hangUp: true }],
    ];
    const ports = { api: api.port, studio: host.port };
    for (const [server, bytes, expected, options] of cases) {
        const what = `${server}: ${JSON.stringify(bytes.toString('latin1').slice(0, 120))}`;
        const res = await rawRequest(ports[server], bytes, options);
        assert.equal(res.status, expected, what);
        assert.equal(host.exited, null, 'the host is still running after ' + what);
    }
    // Both servers still answer, the API server on the port its clients know.
    assert.equal((await host.api('GET', '/api/state')).status, 200);
    const status = (await host.api('GET', '/api/openai')).json;
    assert.equal(status.listening, true);
    assert.equal(status.port, api.port);
    const models = await fetch(api.url + '/models', { headers: { authorization: 'Bearer ' + api.localKey } });
    assert.equal(models.status, 200);
    assert.equal(host.exited, null);
});

// HTTP front: routes, the bearer guard and its challenges, body limits.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { bearer, envelope, pingOfSize, request, startServer, TOKEN } from './helpers.mjs';

const PING = { jsonrpc: '2.0', id: 1, method: 'ping' };
const JSON_CT = { 'Content-Type': 'application/json' };
const GONE = envelope(
  -32000,
  "The /mcp/<token> URL was removed. Use https://<host>/mcp and authenticate with OAuth, or send 'Authorization: Bearer <passphrase>'.",
);
const NOT_ALLOWED = envelope(-32000, 'Method not allowed. Use POST.');
const MiB = 1024 * 1024;

let s;
// The names the tests below send as Host or X-Forwarded-Host, as a tunnel's public host.
before(async () => { s = await startServer({ vars: { MCP_ALLOWED_HOSTS: 'box.example, inner, mcp.example.com' } }); });
after(() => s?.stop());

describe('routes', () => {
  // Credential-free answers must not depend on the guard: each runs without and with a valid bearer.
  const cases = [
    { method: 'GET', path: '/health', status: 200, text: '{"status":"ok"}' },
    { method: 'GET', path: '/mcp', status: 405, body: NOT_ALLOWED },
    { method: 'DELETE', path: '/mcp', status: 405, body: NOT_ALLOWED },
    { method: 'GET', path: '/mcp/abc', status: 410, body: GONE },
    { method: 'POST', path: '/mcp/abc', status: 410, body: GONE },
    { method: 'DELETE', path: '/mcp/abc', status: 410, body: GONE },
    { method: 'PUT', path: '/mcp/abc', status: 410, body: GONE },
    // The old URL form must not work even when the segment is the real passphrase.
    { method: 'POST', path: `/mcp/${TOKEN}`, status: 410, body: GONE },
    { method: 'GET', path: '/mcp/a/b', status: 404 },
    { method: 'POST', path: '/mcp/a/b', status: 404 },
  ];
  for (const c of cases) {
    for (const auth of [false, true]) {
      test(`${c.method} ${c.path} ${auth ? 'with' : 'without'} credentials -> ${c.status}`, async () => {
        const headers = { ...JSON_CT, ...(auth ? bearer() : {}) };
        const body = c.method === 'POST' ? PING : undefined;
        const r = await request(s.port, { method: c.method, path: c.path, headers, body });
        assert.equal(r.status, c.status, r.text);
        assert.match(r.headers['content-type'] ?? '', /^application\/json/);
        if (c.text !== undefined) assert.equal(r.text, c.text);
        if (c.body !== undefined) assert.deepEqual(r.json, c.body);
        assert.equal(r.headers['www-authenticate'], undefined);
      });
    }
  }
});

describe('bearer guard', () => {
  const metadata = (origin) => `resource_metadata="${origin}/.well-known/oauth-protected-resource"`;
  const noCredential = (origin) => `Bearer ${metadata(origin)}, scope="mcp"`;
  const invalidToken = (origin) => `Bearer ${metadata(origin)}, error="invalid_token", scope="mcp"`;
  const changed = TOKEN.slice(0, 5) + (TOKEN[5] === 'x' ? 'y' : 'x') + TOKEN.slice(6);

  const cases = [
    { name: 'no Authorization header', auth: undefined, challenge: noCredential },
    { name: 'lowercase scheme', auth: `bearer ${TOKEN}`, challenge: noCredential },
    { name: 'uppercase scheme', auth: `BEARER ${TOKEN}`, challenge: noCredential },
    { name: 'Basic scheme', auth: `Basic ${Buffer.from(`u:${TOKEN}`).toString('base64')}`, challenge: noCredential },
    { name: 'bare passphrase', auth: TOKEN, challenge: noCredential },
    { name: 'one character changed', auth: `Bearer ${changed}`, challenge: invalidToken },
    { name: 'passphrase plus one character', auth: `Bearer ${TOKEN}x`, challenge: invalidToken },
    { name: 'passphrase prefix', auth: `Bearer ${TOKEN.slice(0, -1)}`, challenge: invalidToken },
    { name: 'passphrase with inner space', auth: `Bearer ${TOKEN.slice(0, 4)} ${TOKEN.slice(4)}`, challenge: invalidToken },
    { name: 'exact passphrase', auth: `Bearer ${TOKEN}`, pass: true },
    { name: 'value surrounded by white space', auth: `Bearer   ${TOKEN} \t`, pass: true },
  ];
  for (const c of cases) {
    test(`${c.name} -> ${c.pass ? 'passes' : '401'}`, async () => {
      const headers = { ...JSON_CT, ...(c.auth === undefined ? {} : { Authorization: c.auth }) };
      const r = await request(s.port, { headers, body: PING });
      if (c.pass) {
        assert.equal(r.status, 200, r.text);
        assert.deepEqual(r.json, { jsonrpc: '2.0', id: 1, result: {} });
        return;
      }
      assert.equal(r.status, 401, r.text);
      assert.equal(r.headers['www-authenticate'], c.challenge(s.origin));
      assert.deepEqual(r.json, envelope(-32001, 'Unauthorized'));
    });
  }

  // The challenge points at the public origin as a proxy reports it.
  const origins = [
    { name: 'Host header', headers: { Host: 'box.example:9000' }, origin: 'http://box.example:9000' },
    { name: 'x-forwarded-proto list', headers: { 'X-Forwarded-Proto': 'https, http' }, origin: (p) => `https://127.0.0.1:${p}` },
    { name: 'x-forwarded-proto padded', headers: { 'X-Forwarded-Proto': '  https ' }, origin: (p) => `https://127.0.0.1:${p}` },
    {
      name: 'x-forwarded-host wins over Host',
      headers: { Host: 'inner:1', 'X-Forwarded-Host': 'mcp.example.com' },
      origin: 'http://mcp.example.com',
    },
    {
      name: 'both forwarded headers',
      headers: { 'X-Forwarded-Proto': 'https', 'X-Forwarded-Host': 'mcp.example.com:8443' },
      origin: 'https://mcp.example.com:8443',
    },
  ];
  for (const o of origins) {
    for (const [form, auth, challenge] of [['missing', undefined, noCredential], ['invalid', `Bearer ${TOKEN}!`, invalidToken]]) {
      test(`resource_metadata origin from ${o.name} (${form} credential)`, async () => {
        const headers = { ...JSON_CT, ...o.headers, ...(auth ? { Authorization: auth } : {}) };
        const r = await request(s.port, { headers, body: PING });
        assert.equal(r.status, 401);
        const origin = typeof o.origin === 'function' ? o.origin(s.port) : o.origin;
        assert.equal(r.headers['www-authenticate'], challenge(origin));
      });
    }
  }

  test('guards every JSON-RPC message kind, both eras', async () => {
    const messages = [
      { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'x', version: '1' } } },
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'todo_write', arguments: { todos: [] } } },
      {
        jsonrpc: '2.0', id: 3, method: 'server/discover',
        params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} } },
      },
    ];
    for (const m of messages) {
      const r = await request(s.port, { headers: JSON_CT, body: m });
      assert.equal(r.status, 401, `${m.method}: ${r.text}`);
      assert.equal(r.json.error.code, -32001);
    }
  });
});

describe('request bodies', () => {
  test('a 16 MiB body is accepted', async () => {
    const r = await request(s.port, { headers: { ...JSON_CT, ...bearer() }, body: pingOfSize(16 * MiB) });
    assert.equal(r.status, 200, r.text.slice(0, 200));
    assert.deepEqual(r.json, { jsonrpc: '2.0', id: 1, result: {} });
  });

  // Only the headers go out: the limit must be enforced from Content-Length alone,
  // and reading the answer does not race against an unfinished upload.
  for (const [name, length] of [['one byte over 16 MiB', 16 * MiB + 1], ['64 MiB', 64 * MiB]]) {
    test(`declared Content-Length of ${name} -> 413`, async () => {
      const r = await new Promise((resolve, reject) => {
        const req = http.request({
          host: '127.0.0.1', port: s.port, method: 'POST', path: '/mcp', agent: false,
          headers: { ...JSON_CT, ...bearer(), 'Content-Length': length },
        }, (res) => {
          let text = '';
          res.setEncoding('utf8').on('data', (d) => (text += d));
          res.on('end', () => resolve({ status: res.statusCode, text }));
        });
        req.on('error', reject);
        req.setTimeout(5000, () => req.destroy(new Error('no answer before the body was sent')));
        req.flushHeaders();
      });
      assert.equal(r.status, 413, r.text);
      const body = JSON.parse(r.text);
      assert.equal(body.error.code, -32000);
      assert.equal(body.id, null);
    });
  }

  test('an oversized chunked body gets 413 while the client is still sending', async () => {
    // The server answers early, then drains what follows, so the client sees the answer, not a reset.
    const body = pingOfSize(16 * MiB + 4096);
    const outcome = await new Promise((resolve) => {
      const req = http.request({
        host: '127.0.0.1', port: s.port, method: 'POST', path: '/mcp', agent: false,
        headers: { ...JSON_CT, ...bearer(), 'Transfer-Encoding': 'chunked' },
      }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
      req.on('error', (e) => resolve(e.code));
      for (let i = 0; i < body.length; i += MiB) req.write(body.subarray(i, i + MiB));
      req.end();
    });
    assert.equal(outcome, 413);
  });

  const malformed = [
    ['truncated JSON', '{"jsonrpc":"2.0","id":1,'],
    ['not JSON at all', 'hello'],
    ['trailing garbage', '{"jsonrpc":"2.0","id":1,"method":"ping"} x'],
  ];
  for (const [name, body] of malformed) {
    test(`${name} with credentials -> 400 parse error`, async () => {
      const r = await request(s.port, { headers: { ...JSON_CT, ...bearer() }, body });
      assert.equal(r.status, 400, r.text);
      assert.equal(r.json.error.code, -32700);
      assert.equal(r.json.id, null);
      assert.equal(r.headers['www-authenticate'], undefined);
    });
    // The bearer is checked on the header: the body is never read.
    test(`${name} without credentials -> 401, the body unread`, async () => {
      const r = await request(s.port, { headers: JSON_CT, body });
      assert.equal(r.status, 401, r.text);
      assert.equal(r.json.error.code, -32001);
    });
  }

  test('Content-Type with parameters is still JSON', async () => {
    const r = await request(s.port, { headers: { 'Content-Type': 'application/json; charset=utf-8', ...bearer() }, body: PING });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.result, {});
  });
});

describe('JSON as JavaScript clients send it', () => {
  const MAX_DEPTH = 10_000;
  // A ping whose params nest arrays so that the whole body is `depth` levels deep.
  const pingAtDepth = (depth) => {
    const inner = depth - 2; // the message object and params
    return `{"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":${'['.repeat(inner)}${']'.repeat(inner)}}}`;
  };

  test('nesting as deep as Node writes it, and up to the bound, is accepted; one level more is a parse error', async () => {
    let deep = 0;
    for (let i = 0; i < 4000; i++) deep = [deep];
    const asNodeWritesIt = JSON.stringify({ ...PING, params: { deep } });
    for (const body of [asNodeWritesIt, pingAtDepth(MAX_DEPTH)]) {
      const r = await request(s.port, { headers: { ...JSON_CT, ...bearer() }, body });
      assert.equal(r.status, 200, r.text.slice(0, 200));
      assert.deepEqual(r.json.result, {});
    }
    const r = await request(s.port, { headers: { ...JSON_CT, ...bearer() }, body: pingAtDepth(MAX_DEPTH + 1) });
    assert.equal(r.status, 400, r.text);
    assert.equal(r.json.error.code, -32700);
    // The server is still there.
    assert.equal((await request(s.port, { method: 'GET', path: '/health' })).status, 200);
  });

  test('a lone surrogate in write_file content is written as U+FFFD, as Node writes it', async () => {
    const content = 'a\ud83db\udc00c\ud83d\ude00';
    const file = 'lone-surrogate.txt';
    // JSON.stringify escapes each lone surrogate as \uXXXX.
    const body = JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'write_file', arguments: { file_path: file, content } } });
    assert.ok(body.includes('\\ud83db\\udc00c'), body);
    const w = await request(s.port, { headers: { ...JSON_CT, ...bearer() }, body });
    assert.equal(w.status, 200, w.text);
    assert.equal(w.json.result.isError, undefined, w.text);
    assert.deepEqual(readFileSync(path.join(s.root, file)), Buffer.from(content, 'utf8'));
    const r = await request(s.port, {
      headers: { ...JSON_CT, ...bearer() },
      body: { jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'read_file', arguments: { file_path: file } } },
    });
    assert.ok(r.json.result.content[0].text.includes('a\ufffdb\ufffdc\u{1F600}'), r.text);
  });
});

describe('Origin on /mcp', () => {
  const TRUSTED = 'https://chat.example.com';
  let o;
  before(async () => {
    o = await startServer({ vars: { MCP_ALLOWED_ORIGINS: `${TRUSTED}, http://tools.example:8080`, MCP_ALLOWED_HOSTS: 'tunnel.example.net' } });
  });
  after(() => o?.stop());

  const FWD = { 'X-Forwarded-Proto': 'https', 'X-Forwarded-Host': 'tunnel.example.net' };
  const FORBIDDEN = envelope(-32000, 'Forbidden: Origin not allowed');
  const cases = [
    { name: 'absent (a server-side client)', headers: {}, status: 200 },
    { name: 'a loopback origin on another port', headers: { Origin: 'http://127.0.0.1:6274' }, status: 200 },
    { name: 'localhost', headers: { Origin: 'http://localhost:5173' }, status: 200 },
    { name: 'the request origin on the loopback', headers: { Origin: () => o.origin }, status: 200 },
    { name: 'the request origin behind the tunnel', headers: { ...FWD, Origin: 'https://tunnel.example.net' }, status: 200 },
    { name: 'a configured origin', headers: { Origin: TRUSTED }, status: 200 },
    { name: 'a configured origin with a default port', headers: { Origin: `${TRUSTED}:443` }, status: 200 },
    { name: 'a foreign origin', headers: { Origin: 'https://evil.example' }, status: 403 },
    { name: 'a rebinding name for the loopback', headers: { Origin: 'http://127.0.0.1.evil.example:8787' }, status: 403 },
    { name: 'the tunnel host over http', headers: { ...FWD, Origin: 'http://tunnel.example.net' }, status: 403 },
    { name: 'an opaque origin', headers: { Origin: 'null' }, status: 403 },
  ];
  for (const c of cases) {
    for (const auth of [true, false]) {
      test(`${c.name} ${auth ? 'with' : 'without'} credentials -> ${c.status === 200 && !auth ? 401 : c.status}`, async () => {
        const headers = Object.fromEntries(Object.entries(c.headers).map(([k, v]) => [k, typeof v === 'function' ? v() : v]));
        const r = await request(o.port, { headers: { ...JSON_CT, ...headers, ...(auth ? bearer() : {}) }, body: PING });
        if (c.status === 403) {
          // Refused before the guard: no challenge, whatever the credentials.
          assert.equal(r.status, 403, r.text);
          assert.deepEqual(r.json, FORBIDDEN);
          assert.equal(r.headers['www-authenticate'], undefined);
          assert.equal(r.headers['access-control-allow-origin'], undefined);
        } else {
          assert.equal(r.status, auth ? 200 : 401, r.text);
        }
      });
    }
  }
});

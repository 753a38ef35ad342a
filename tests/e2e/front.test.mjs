// The HTTP front against strangers: framing, requests refused from their
// header, floods beside a signed-in client, batches, a half-closed call.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { access } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { FLOODS, runFlood, signIn, startFront } from '../../bench/internet-front.mjs';
import { bearer, legacy, modernMeta, startServer, TOKEN, toolText } from './helpers.mjs';

const MiB = 1024 * 1024;

/**
 * Writes raw bytes (all, or the header alone when `sendAll` is false) and
 * collects what comes back until the server closes or `ms` pass.
 */
function raw(port, bytes, { ms = 5000 } = {}) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let got = '';
    let closed = false;
    const finish = () => { clearTimeout(timer); sock.destroy(); resolve({ text: got, closed }); };
    const timer = setTimeout(finish, ms);
    sock.on('error', () => {});
    sock.setEncoding('latin1').on('data', (d) => (got += d));
    sock.on('end', () => { closed = true; finish(); });
    sock.on('close', () => { closed = true; finish(); });
    sock.on('connect', () => sock.write(bytes));
  });
}
const statuses = (text) => [...text.matchAll(/HTTP\/1\.1 (\d{3})/g)].map((m) => Number(m[1]));

let s;
before(async () => { s = await startServer(); });
after(() => s?.stop());

describe('requests decided from their header', () => {
  const hidden = 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';
  const smuggle = (te) =>
    `POST /oauth/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n${te}\r\n` +
    `\r\n${hidden}`;
  const chunk = (text) => `${text.length.toString(16)}\r\n${text}\r\n0\r\n\r\n`;
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
  const cases = [
    // Whatever the server took for the end of the body, the request hidden in it is never served.
    { name: 'Transfer-Encoding gzip', bytes: smuggle('Transfer-Encoding: gzip'), statuses: [400], closed: true },
    { name: 'Transfer-Encoding identity', bytes: smuggle('Transfer-Encoding: identity'), statuses: [400], closed: true },
    { name: 'Transfer-Encoding chunked, gzip', bytes: smuggle('Transfer-Encoding: chunked, gzip'), statuses: [400], closed: true },
    { name: 'Transfer-Encoding gzip, chunked', bytes: smuggle('Transfer-Encoding: gzip, chunked'), statuses: [400], closed: true },
    { name: 'Transfer-Encoding twice', bytes: smuggle('Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked'), statuses: [400], closed: true },
    { name: 'Content-Length with Transfer-Encoding',
      bytes: `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${TOKEN}\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${chunk(ping).length}\r\nTransfer-Encoding: chunked\r\n\r\n${chunk(ping)}${hidden}`,
      statuses: [400], closed: true },
    { name: 'chunked alone is served, and the connection with it',
      bytes: `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${TOKEN}\r\nContent-Type: application/json\r\n` +
        `Transfer-Encoding: chunked\r\n\r\n${chunk(ping)}${hidden}`,
      statuses: [200, 200], closed: false },
    { name: 'too many header fields',
      bytes: `GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n${'a: b\r\n'.repeat(200)}\r\n`, statuses: [431], closed: true },
  ];
  for (const c of cases) {
    test(`${c.name} -> ${c.statuses.join(', ')}${c.closed ? ', closed' : ''}`, async () => {
      const r = await raw(s.port, c.bytes, { ms: c.closed ? 5000 : 1000 });
      assert.deepEqual(statuses(r.text), c.statuses, r.text);
      assert.equal(r.closed, c.closed);
    });
  }

  // Only the header goes out: an answer means the body was never waited for.
  // The connection closes after the answer (the body would have to be read
  // to find the next request).
  const early = [
    { name: '/mcp without a bearer', path: '/mcp', headers: '', status: 401 },
    { name: '/mcp with a wrong bearer', path: '/mcp', headers: 'Authorization: Bearer not-the-passphrase-at-all\r\n', status: 401 },
    { name: 'a route that reads no body', path: '/nowhere', headers: '', status: 404 },
    { name: 'an OAuth route, over its 64 KiB', path: '/oauth/token', headers: '', status: 413 },
  ];
  for (const c of early) {
    test(`${c.name}, with a declared 1 MiB body -> ${c.status} before the body is sent`, async () => {
      const r = await raw(s.port, `POST ${c.path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
        `${c.headers}Content-Length: ${MiB}\r\n\r\n`);
      assert.deepEqual(statuses(r.text), [c.status], r.text);
      assert.match(r.text, /\r\nConnection: close\r\n/);
    });
  }
});

describe('batches', () => {
  const call = (id, command) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'bash', arguments: { command } } });
  const exists = (f) => access(path.join(s.root, f)).then(() => true, () => false);

  test('a side-effecting call followed by a 2026-era element: refused whole, nothing runs', async () => {
    const modernPing = { jsonrpc: '2.0', id: 2, method: 'ping', params: { _meta: modernMeta() } };
    const r = await legacyBatch([call(1, 'echo ran > side_effect.txt'), modernPing]);
    assert.equal(r.status, 400, r.text);
    assert.equal(r.json.error.code, -32600);
    assert.equal(await exists('side_effect.txt'), false);
  });

  test('a batch one over its 100 messages: refused whole, nothing runs', async () => {
    const batch = [call(0, 'echo ran > over_bound.txt')];
    for (let i = 1; i <= 100; ++i) batch.push({ jsonrpc: '2.0', id: i, method: 'tools/list' });
    const r = await legacyBatch(batch);
    assert.equal(r.status, 400, r.text);
    assert.match(r.json.error.message, /at most 100/);
    assert.equal(await exists('over_bound.txt'), false);
    const atBound = await legacyBatch(batch.slice(0, 100));
    assert.equal(atBound.status, 200);
    assert.equal(atBound.json.length, 100);
    assert.equal(await exists('over_bound.txt'), true);
  });

  async function legacyBatch(batch) {
    const body = JSON.stringify(batch);
    const res = await fetch(`${s.origin}/mcp`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...bearer() }, body });
    const text = await res.text();
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: res.status, text, json };
  }
});

test('a call whose client half-closes after sending gets its answer', async () => {
  writeFileSync(path.join(s.root, 'needle.txt'), 'hay\nthe needle is here\nhay\n');
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
    params: { name: 'grep', arguments: { pattern: 'needle', path: '.' } } });
  const text = await new Promise((resolve) => {
    const sock = net.connect(s.port, '127.0.0.1');
    let got = '';
    sock.setEncoding('utf8').on('data', (d) => (got += d));
    sock.on('end', () => resolve(got));
    sock.on('error', () => resolve(got));
    sock.on('connect', () => {
      sock.end(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${TOKEN}\r\nContent-Type: application/json\r\n` +
        `Connection: close\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);  // end(): the half-close
    });
  });
  assert.deepEqual(statuses(text), [200], text);
  const answer = JSON.parse(text.slice(text.indexOf('\r\n\r\n') + 4));
  assert.match(toolText(answer.result), /needle\.txt.*the needle is here/s);
});

// Each flood runs beside a signed-in client (an OAuth access token, calling
// every 50 ms): it must stay signed in with every call answered, and the
// server's memory stays bounded. Latencies are figures for the benchmark.
describe('floods beside a signed-in client', () => {
  const seconds = 3;
  const rssBoundMiB = { 'header-fields': 160, default: 96 };
  for (const name of Object.keys(FLOODS)) {
    test(name, { timeout: 60_000 }, async () => {
      const server = await startFront({ vars: { MCP_MAX_CONNECTIONS: '100' } });
      try {
        const token = await signIn(server.port, server.passphrase);
        const r = await runFlood(name, server, token, { seconds, baselineSeconds: 0.5, fieldConnections: 500,
          maxConnections: 100 });
        assert.ok(r.during.signedIn, JSON.stringify(r));
        assert.ok(r.requestsPerSecond > 0, JSON.stringify(r));
        assert.ok(r.peakRssMiB < (rssBoundMiB[name] ?? rssBoundMiB.default), JSON.stringify(r));
      } finally {
        await server.stop();
      }
    });
  }
});

// The HTTP front under pressure: many slow connections, progress time-outs,
// early refusals that reach the client, and the budget of all bodies.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { bearer, legacy, pingOfSize, request, startServer, TOKEN, TOOL_NAMES } from './helpers.mjs';

const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Long time-outs for the servers that must keep slow connections open, so
// a loaded machine does not close them before the test looks.
const PATIENT = { MCP_HEADER_TIMEOUT: '120', MCP_BODY_STALL_TIMEOUT: '120', MCP_IDLE_TIMEOUT: '120' };

/**
 * A raw connection that records whether and how the server ended it. With
 * `tolerant`, a connection refused outright counts as closed (a slow crowd
 * client may be turned away); otherwise the refusal rejects.
 */
function connect(port, { tolerant = false } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const info = { sock, received: '', closed: false };
    info.whenClosed = new Promise((r) => sock.once('close', () => { info.closed = true; r(); }));
    sock.setEncoding('latin1').on('data', (d) => (info.received += d));
    sock.on('error', () => {}); // a reset is one way to be closed
    sock.once('connect', () => resolve(info));
    sock.once('error', (e) => (tolerant ? info.whenClosed.then(() => resolve(info)) : reject(e)));
  });
}

// The three kinds of slow client: a header that never ends, a body that
// stops after a few bytes, a kept-alive connection with nothing more to ask.
async function openSlow(port, kind) {
  const c = await connect(port, { tolerant: true });
  if (c.closed) return c;
  if (kind === 'header') c.sock.write('POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: appl');
  if (kind === 'body') {
    // A stranger's body: /mcp reads none without a valid bearer.
    c.sock.write('POST /oauth/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n' +
      'Content-Length: 60000\r\n\r\ngrant_type=');
  }
  if (kind === 'idle') {
    c.sock.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    for (let i = 0; i < 1000 && !c.received.includes('{"status":"ok"}') && !c.closed; i++) await sleep(5);
  }
  return c;
}

async function openMany(port, n) {
  const kinds = ['header', 'body', 'idle'];
  const all = [];
  // In small batches: a burst of thousands would only measure the listen backlog.
  for (let i = 0; i < n; i += 50) {
    all.push(...(await Promise.all(Array.from({ length: Math.min(50, n - i) }, (_, j) => openSlow(port, kinds[(i + j) % 3])))));
  }
  return all;
}

/** POSTs a large valid body in slices at a steady pace, as a working client on a slow line does. */
function steadyUpload(port, { size, slice, everyMs }) {
  const body = pingOfSize(size);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: '/mcp', agent: false,
      headers: { 'Content-Type': 'application/json', ...bearer(), 'Content-Length': body.length },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    let at = 0;
    const next = () => {
      const end = Math.min(at + slice, body.length);
      req.write(body.subarray(at, end));
      at = end;
      if (at < body.length) setTimeout(next, everyMs);
      else req.end();
    };
    next();
  });
}

async function assertServed(server) {
  const health = await request(server.port, { method: 'GET', path: '/health' });
  assert.equal(health.status, 200, health.text);
  assert.equal(health.text, '{"status":"ok"}');
  const list = await legacy(server, 'tools/list', {});
  assert.equal(list.status, 200, list.text);
  assert.deepEqual(list.json.result.tools.map((t) => t.name), TOOL_NAMES);
}

const destroyAll = (conns) => { for (const c of conns) c.sock.destroy(); };

describe('more slow connections than the old cap of 512', () => {
  test('all are held open while /health, tools/list and a steady upload are answered', async () => {
    const s = await startServer({ vars: PATIENT });
    let slow = [];
    try {
      slow = await openMany(s.port, 600);
      await assertServed(s);
      const up = await steadyUpload(s.port, { size: 4 * MiB, slice: 256 * 1024, everyMs: 10 });
      assert.equal(up.status, 200, up.text.slice(0, 200));
      assert.deepEqual(JSON.parse(up.text), { jsonrpc: '2.0', id: 1, result: {} });
      assert.equal(slow.filter((c) => c.closed).length, 0, 'no slow connection needed shedding below the bound');
    } finally {
      destroyAll(slow);
      await s.stop();
    }
  });

  test('at the bound the slowest are shed, never a working client', async () => {
    const cap = 200;
    const s = await startServer({ vars: { ...PATIENT, MCP_MAX_CONNECTIONS: String(cap) } });
    let slow = [];
    try {
      slow = await openMany(s.port, 600);
      // More slow clients arrive all through the upload: each one costs a
      // place that only shedding can free.
      let more = true;
      const arriving = (async () => {
        while (more) { slow.push(...(await openMany(s.port, 30))); await sleep(20); }
      })();
      const up = await steadyUpload(s.port, { size: 4 * MiB, slice: 128 * 1024, everyMs: 20 });
      more = false;
      await arriving;
      assert.equal(up.status, 200, up.text.slice(0, 200));
      assert.deepEqual(JSON.parse(up.text), { jsonrpc: '2.0', id: 1, result: {} });
      await assertServed(s);
      // Shedding closes, it does not answer: the slow ones left open fit in the bound.
      for (let i = 0; i < 2000 && slow.filter((c) => !c.closed).length > cap; i++) await sleep(10);
      assert.ok(slow.filter((c) => !c.closed).length <= cap, `${slow.filter((c) => !c.closed).length} still open`);
      assert.ok(slow.length > 512);
    } finally {
      destroyAll(slow);
      await s.stop();
    }
  });
});

describe('progress time-outs', () => {
  let s;
  before(async () => {
    s = await startServer({
      vars: { MCP_HEADER_TIMEOUT: '1', MCP_BODY_STALL_TIMEOUT: '1', MCP_IDLE_TIMEOUT: '1', MCP_BODY_MIN_RATE: '2000' },
    });
  });
  after(() => s?.stop());

  // Each waits for the server to close the connection; the suite's time-out is the failure.
  for (const kind of ['header', 'body']) {
    test(`an unfinished ${kind} is closed without an answer`, async () => {
      const c = await openSlow(s.port, kind);
      await c.whenClosed;
      assert.equal(c.received, '');
    });
  }

  test('an idle kept-alive connection is closed after its answer', async () => {
    const c = await openSlow(s.port, 'idle');
    assert.match(c.received, /^HTTP\/1\.1 200 /);
    await c.whenClosed;
  });

  test('a header trickled a byte at a time is still held to its time-out', async () => {
    const c = await connect(s.port);
    const line = 'GET /health HTTP/1.1\r\nX-Pad: ' + 'a'.repeat(5000);
    for (let i = 0; i < line.length && !c.closed; i++) { c.sock.write(line[i]); await sleep(100); }
    await c.whenClosed;
    assert.equal(c.received, '');
  });

  test('a body that never stalls but arrives below the minimum rate is closed', async () => {
    const c = await connect(s.port);
    c.sock.write('POST /oauth/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 60000\r\n\r\n');
    // 10 bytes every 100 ms: 100 bytes/s, never a gap of a second.
    for (let i = 0; i < 10000 && !c.closed; i++) { c.sock.write(' '.repeat(10)); await sleep(100); }
    assert.ok(c.closed);
    assert.equal(c.received, '');
  });
});

describe('early refusals reach the client', () => {
  let s;
  before(async () => { s = await startServer(); });
  after(() => s?.stop());

  test('fetch of a 17 MiB body receives 413', async () => {
    const r = await fetch(`${s.url}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${TOKEN}` },
      body: pingOfSize(17 * MiB),
    });
    assert.equal(r.status, 413);
    assert.equal(r.headers.get('connection'), 'close');
    const body = await r.json();
    assert.equal(body.error.code, -32000);
    assert.equal(body.id, null);
  });
});

describe('budget of all bodies being read', () => {
  const BUDGET = MiB;
  let s;
  before(async () => { s = await startServer({ vars: { ...PATIENT, MCP_BODY_BUDGET: String(BUDGET) } }); });
  after(() => s?.stop());

  // Holds most of the budget: a declared body of which most has been sent.
  async function holder() {
    const body = pingOfSize(900_000);
    const c = await connect(s.port);
    c.sock.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\nAuthorization: Bearer ${TOKEN}\r\n` +
      `Content-Length: ${body.length}\r\n\r\n`);
    c.sock.write(body.subarray(0, 800_000));
    return { c, rest: body.subarray(800_000) };
  }

  // Bodies are charged as they arrive: a probe sends a whole 300,000-byte
  // body until the server has taken in the holder's bytes and refuses it.
  async function refusedWhileHeld() {
    const body = pingOfSize(300_000);
    for (let i = 0; i < 200; i++) {
      const c = await connect(s.port, { tolerant: true });
      c.sock.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer ${TOKEN}\r\n` +
        `Content-Length: ${body.length}\r\n\r\n`);
      c.sock.write(body);
      while (!/\r\n\r\n/.test(c.received) && !c.closed) await sleep(2);
      if (c.received.startsWith('HTTP/1.1 503 ')) {
        await c.whenClosed;
        return c.received;
      }
      assert.match(c.received, /^HTTP\/1\.1 200 /);
      c.sock.destroy();
      await sleep(10);
    }
    assert.fail('never refused');
  }

  // Bodies are charged as their bytes arrive, so which of two bodies meets
  // the full budget depends on when the kernel hands their bytes over: when
  // the holder is the one refused, it starts again.
  async function heldAndRefused() {
    for (let attempt = 0; attempt < 20; attempt++) {
      const held = await holder();
      const refusal = await refusedWhileHeld();
      await sleep(50);
      if (!held.c.closed && held.c.received === '') return { ...held, refusal };
      held.c.sock.destroy();
    }
    assert.fail('the holder itself was refused every time');
  }

  test('a body that would not fit gets 503 with Retry-After, and fits once the budget is free', async () => {
    const { c, rest, refusal } = await heldAndRefused();
    assert.match(refusal, /\r\nRetry-After: \d+\r\n/);
    assert.match(refusal, /\r\nConnection: close\r\n/);
    assert.equal(JSON.parse(refusal.slice(refusal.indexOf('\r\n\r\n') + 4)).error.code, -32000);

    c.sock.end(rest);
    await c.whenClosed;
    assert.match(c.received, /^HTTP\/1\.1 200 /);
    const again = await request(s.port, { headers: { 'Content-Type': 'application/json', ...bearer() }, body: pingOfSize(300_000) });
    assert.equal(again.status, 200, again.text);
  });

  test('a chunked body that outgrows the budget gets 503 mid-body', async () => {
    const { c, rest } = await heldAndRefused();
    try {
      const r = await new Promise((resolve, reject) => {
        const body = pingOfSize(400_000);
        const req = http.request({
          host: '127.0.0.1', port: s.port, method: 'POST', path: '/mcp', agent: false,
          headers: { 'Content-Type': 'application/json', ...bearer(), 'Transfer-Encoding': 'chunked' },
        }, (res) => {
          res.resume();
          res.on('end', () => resolve({ status: res.statusCode, headers: res.headers }));
        });
        req.on('error', reject);
        for (let i = 0; i < body.length; i += 64 * 1024) req.write(body.subarray(i, i + 64 * 1024));
        req.end();
      });
      assert.equal(r.status, 503);
      assert.match(r.headers['retry-after'] ?? '', /^\d+$/);
    } finally {
      c.sock.end(rest);
      await c.whenClosed;
    }
  });
});

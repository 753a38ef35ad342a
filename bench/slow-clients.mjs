#!/usr/bin/env node
// Thousands of slow connections against build/brisklet: headers that never
// finish, bodies that trickle, idle keep-alives, each reopened as soon as the
// server closes it. Measures /health latency (p50, p99, a fresh connection per
// request) and authenticated tools/list throughput without them and while
// they are open, and the server's peak RSS; prints the ratios. Loopback only.
//
// Env: BENCH_SLOW (3000) slow connections, BENCH_HEALTH_REQUESTS (400),
//      BENCH_SECONDS (5) per tools/list run, BENCH_CONCURRENCY (8) tools/list
//      clients, BENCH_SETTLE (3) seconds after opening the slow connections,
//      BENCH_MAX_CONNECTIONS (unset: the server's own bound) passed on as
//      MCP_MAX_CONNECTIONS, BRISKLET (path of the binary).
import { fork } from 'node:child_process';
import http from 'node:http';
import { fileURLToPath } from 'node:url';

import { connect, envNumber, mib, note, percentile, procKiB, ratio, sleep, startBrisklet, timedGet } from './pressure-lib.mjs';

const SLOW = envNumber('BENCH_SLOW', 3000);
const HEALTH_REQUESTS = envNumber('BENCH_HEALTH_REQUESTS', 400);
const SECONDS = envNumber('BENCH_SECONDS', 5);
const CONCURRENCY = envNumber('BENCH_CONCURRENCY', 8);
const SETTLE = envNumber('BENCH_SETTLE', 3);
const MAX_CONNECTIONS = process.env.BENCH_MAX_CONNECTIONS;

const LIST = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' });

async function measureHealth(port) {
  const times = [];
  let failed = 0;
  for (let i = 0; i < HEALTH_REQUESTS; i++) {
    const r = await timedGet(port, '/health');
    if (r.status === 200) times.push(r.ms);
    else failed++;
  }
  times.sort((a, b) => a - b);
  return { p50: percentile(times, 50), p99: percentile(times, 99), failed };
}

async function measureList(port, token, seconds = SECONDS) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: CONCURRENCY });
  const deadline = Date.now() + seconds * 1000;
  let ok = 0;
  let failed = 0;
  const one = () => new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: '/mcp', agent,
      headers: {
        'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
        Authorization: `Bearer ${token}`, 'Content-Length': Buffer.byteLength(LIST),
      },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => (text += d));
      res.on('end', () => resolve(res.statusCode === 200 && text.includes('"tools"')));
    });
    req.on('error', () => resolve(false));
    req.end(LIST);
  });
  const t0 = Date.now();
  await Promise.all(Array.from({ length: CONCURRENCY }, async () => {
    while (Date.now() < deadline) (await one()) ? ok++ : failed++;
  }));
  agent.destroy();
  return { rps: ok / ((Date.now() - t0) / 1000), failed };
}

// The slow crowd runs in a child process of its own, so that its thousands
// of sockets do not slow the measuring client's event loop.
// Keeps `count` slow connections of each kind open, reopening each one the
// server closes, until stop() is called.
function slowCrowd(port, count) {
  let running = true;
  const socks = new Set();
  const stats = { opened: 0, closedByServer: 0 };
  const timers = new Set();
  const every = (ms, f) => { const t = setInterval(f, ms); timers.add(t); return t; };

  async function keepOne(kind) {
    while (running) {
      const sock = await connect(port);
      if (!running) { sock.destroy(); break; }
      stats.opened++;
      socks.add(sock);
      const closed = new Promise((r) => (sock.destroyed ? r() : sock.once('close', r)));
      let t;
      if (kind === 'header') {
        sock.write('POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n');
        t = every(2000, () => sock.write('X-Slow: 1\r\n'));
      } else if (kind === 'body') {
        sock.write('POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n');
        t = every(2000, () => sock.write('          '));
      } else {
        sock.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
        sock.resume();
      }
      await closed;
      if (t) { clearInterval(t); timers.delete(t); }
      socks.delete(sock);
      if (running) stats.closedByServer++;
    }
  }

  const done = [];
  const kinds = ['header', 'body', 'idle'];
  const ready = (async () => {
    for (let i = 0; i < count; i += 100) {
      for (let j = i; j < Math.min(count, i + 100); j++) done.push(keepOne(kinds[j % 3]));
      await sleep(20); // let the server accept a batch before the next
    }
  })();
  return {
    stats, ready, open: () => socks.size,
    async stop() {
      running = false;
      for (const t of timers) clearInterval(t);
      for (const s of socks) s.destroy();
      await Promise.all(done);
    },
  };
}

if (process.argv[2] === '--crowd') {
  const crowd = slowCrowd(Number(process.argv[3]), Number(process.argv[4]));
  await crowd.ready;
  process.send({ ready: true });
  process.on('message', async (m) => {
    if (m === 'stats') process.send({ open: crowd.open(), ...crowd.stats });
    if (m === 'stop') { await crowd.stop(); process.exit(0); }
  });
} else {
  await main();
}

function startCrowd(port, count) {
  const child = fork(fileURLToPath(import.meta.url), ['--crowd', String(port), String(count)]);
  const next = () => new Promise((resolve) => child.once('message', resolve));
  return {
    ready: next(),
    async stats() { const p = next(); child.send('stats'); return p; },
    async stop() { const done = new Promise((r) => child.once('exit', r)); child.send('stop'); await done; },
  };
}

async function main() {
  const vars = MAX_CONNECTIONS ? { MCP_MAX_CONNECTIONS: MAX_CONNECTIONS } : {};
  const server = await startBrisklet(vars);
  let peak = 0;
  const sampler = setInterval(() => { peak = Math.max(peak, procKiB(server.pid, 'VmRSS')); }, 100);
  try {
    await sleep(500);
    const idleRss = procKiB(server.pid, 'VmRSS');
    note('warm-up');
    for (let i = 0; i < 50; i++) await timedGet(server.port, '/health');
    await measureList(server.port, server.token, 1);
    note(`baseline: ${HEALTH_REQUESTS} x /health, then tools/list for ${SECONDS}s with ${CONCURRENCY} clients`);
    const h0 = await measureHealth(server.port);
    const l0 = await measureList(server.port, server.token);

    note(`opening ${SLOW} slow connections`);
    const crowd = startCrowd(server.port, SLOW);
    await crowd.ready;
    await sleep(SETTLE * 1000);
    const openBefore = (await crowd.stats()).open;
    note(`${openBefore} slow connections open; measuring again`);
    const h1 = await measureHealth(server.port);
    const l1 = await measureList(server.port, server.token);
    const after = await crowd.stats();
    const openAfter = after.open;
    const rssUnder = procKiB(server.pid, 'VmRSS');
    const hwm = procKiB(server.pid, 'VmHWM');
    const { opened, closedByServer } = after;
    await crowd.stop();

    const f = (v) => (Number.isFinite(v) ? v.toFixed(2) : 'n/a');
    console.log();
    console.log(`brisklet under slow connections: ${SLOW} slow (a third each: unfinished header, trickling body, idle keep-alive), loopback`);
    console.log(`server bound: ${MAX_CONNECTIONS ? `MCP_MAX_CONNECTIONS=${MAX_CONNECTIONS}` : 'its own (descriptors and memory)'}; ` +
      `slow connections open when measuring: ${openBefore} before, ${openAfter} after; opened ${opened}, closed by the server ${closedByServer}`);
    console.log();
    console.log(`${''.padEnd(30)}${'without'.padStart(12)}${'with slow'.padStart(12)}${'ratio'.padStart(10)}`);
    const row = (label, a, b, r) => console.log(`${label.padEnd(30)}${a.padStart(12)}${b.padStart(12)}${r.padStart(10)}`);
    row('/health p50 ms', f(h0.p50), f(h1.p50), ratio(h1.p50, h0.p50));
    row('/health p99 ms', f(h0.p99), f(h1.p99), ratio(h1.p99, h0.p99));
    row('/health failed', String(h0.failed), String(h1.failed), '');
    row('tools/list requests/s', f(l0.rps), f(l1.rps), ratio(l1.rps, l0.rps));
    row('tools/list failed', String(l0.failed), String(l1.failed), '');
    row('RSS MiB', mib(idleRss), mib(rssUnder), ratio(rssUnder, idleRss));
    console.log();
    console.log(`peak RSS: ${mib(Math.max(peak, hwm))} MiB (VmHWM ${mib(hwm)} MiB)`);
    console.log('ratio: with slow / without; for latency and RSS lower is better, for requests/s 1x means no loss.');
  } finally {
    clearInterval(sampler);
    await server.stop();
  }
}

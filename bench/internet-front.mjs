// Floods a stranger can send without signing in, each beside a signed-in
// client that calls every 50 ms over a fresh connection. Per flood it prints
// the requests sent per second, the signed-in client's p50/p99 against its
// quiet baseline, whether it stayed signed in (every call answered 200),
// brisklet's peak RSS and the lines it wrote to its log meanwhile.
// Loopback only.
//
//   node bench/internet-front.mjs
//   BENCH_FLOOD_SECONDS (5)  BENCH_BASELINE_SECONDS (2)  BENCH_FIELD_CONNECTIONS (1000)
//   BENCH_MAX_CONNECTIONS (200: the server's bound, which the pipeliners fill)
//   BENCH_FLOODS (all): comma-separated names of the floods to run
//
// tests/e2e/front.test.mjs runs the same floods and asserts what must hold.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.BRISKLET ?? path.join(here, '..', 'build', 'brisklet');
const REDIRECT = 'http://127.0.0.1:9/callback';
const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Starts brisklet; its log (both streams) is counted in lines. */
export function startFront({ vars = {} } = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'brisklet-front-'));
  const passphrase = crypto.randomBytes(24).toString('hex');
  const env = { PATH: process.env.PATH, MCP_TOKEN: passphrase, MCP_ROOT: root, MCP_PORT: '0', ...vars };
  const proc = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = { text: '', lines: 0 };
  const take = (d) => {
    log.text += d;
    log.lines += d.split('\n').length - 1;
    if (log.text.length > 1 << 20) log.text = log.text.slice(-(1 << 19));
  };
  proc.stderr.setEncoding('utf8').on('data', take);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner:\n${log.text}`)), 20_000);
    proc.stdout.setEncoding('utf8').on('data', (d) => {
      take(d);
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\n[^]*Local endpoint[^\n]*\n\n/.exec(log.text);
      if (!m || proc.port) return;
      clearTimeout(timer);
      resolve({
        proc, port: Number(m[1]), passphrase, log,
        rssKiB() {
          try {
            return Number(/^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${proc.pid}/status`, 'utf8'))[1]);
          } catch { return NaN; }
        },
        async stop() {
          proc.kill('SIGTERM');
          await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
          rmSync(root, { recursive: true, force: true });
        },
      });
      proc.port = Number(m[1]);
    });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`brisklet exited with ${code}:\n${log.text}`)); });
  });
}

async function form(port, route, params) {
  return fetch(`http://127.0.0.1:${port}${route}`, {
    method: 'POST', redirect: 'manual',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(params).toString(),
  });
}

/** Signs a client in through the OAuth flow; resolves with its access token. */
export async function signIn(port, passphrase) {
  const reg = await fetch(`http://127.0.0.1:${port}/oauth/register`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ client_name: 'front bench', redirect_uris: [REDIRECT] }),
  });
  const client = await reg.json();
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const approved = await form(port, '/oauth/authorize', {
    client_id: client.client_id, redirect_uri: REDIRECT, response_type: 'code',
    code_challenge: challenge, code_challenge_method: 'S256', passphrase,
  });
  const code = new URL(approved.headers.get('location')).searchParams.get('code');
  const tokens = await form(port, '/oauth/token', {
    grant_type: 'authorization_code', code, client_id: client.client_id, redirect_uri: REDIRECT, code_verifier: verifier,
  });
  if (tokens.status !== 200) throw new Error(`sign-in failed: ${tokens.status} ${await tokens.text()}`);
  return (await tokens.json()).access_token;
}

/** One signed-in ping on a fresh connection: status and milliseconds. */
function ping(port, token) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const done = (status) => resolve({ status, ms: Number(process.hrtime.bigint() - t0) / 1e6 });
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: '/mcp', agent: false,
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}`, 'Content-Length': body.length },
    }, (res) => { res.resume(); res.on('end', () => done(res.statusCode)); });
    req.on('error', (e) => done(e.code ?? 'error'));
    req.setTimeout(30_000, () => req.destroy(new Error('timeout')));
    req.end(body);
  });
}

/** Calls every 50 ms until stopped; resolves with every call's outcome. */
export function signedInClient(port, token) {
  let stopped = false;
  const calls = [];
  const running = (async () => {
    const pending = [];
    while (!stopped) {
      pending.push(ping(port, token).then((r) => calls.push(r)));
      await sleep(50);
    }
    await Promise.all(pending);
  })();
  return { async stop() { stopped = true; await running; return calls; } };
}

const quantile = (sorted, q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN);
export function summary(calls) {
  const ms = calls.map((c) => c.ms).sort((a, b) => a - b);
  const failed = calls.filter((c) => c.status !== 200).map((c) => c.status);
  return { p50: quantile(ms, 0.5), p99: quantile(ms, 0.99), signedIn: calls.length > 0 && failed.length === 0, failed: failed.slice(0, 5) };
}

// ---- the floods -------------------------------------------------------------
// Each opens connections at will, counts the requests it sends in `stats.sent`
// and keeps going until `ctl.stopped`; every socket it made is destroyed after.

/** Keeps `n` raw connections going, each fed by `feed(sock)`, renewed when closed. */
function keep(port, n, feed, ctl, stats) {
  const socks = new Set();
  const open = () => {
    if (ctl.stopped) return;
    const sock = net.connect(port, '127.0.0.1');
    socks.add(sock);
    sock.on('error', () => {});
    sock.on('connect', () => feed(sock, stats));
    sock.on('close', () => { socks.delete(sock); if (!ctl.stopped) setTimeout(open, 10); });
  };
  for (let i = 0; i < n; ++i) open();
  ctl.cleanups.push(() => { for (const s of socks) s.destroy(); });
}

const formBody = Buffer.alloc(16 * MiB, 'a&');
const jsonBody = (() => {
  const b = Buffer.alloc(16 * MiB, '{},');
  b[0] = '['.charCodeAt(0);
  b[b.length - 1] = ']'.charCodeAt(0);
  b[b.length - 2] = '}'.charCodeAt(0);
  b[b.length - 3] = '{'.charCodeAt(0);
  return b;
})();

function bodySender(port, { path: p, type, body, headers = {} }) {
  return (sock, stats) => {
    stats.sent += 1;
    sock.write(`POST ${p} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${type}\r\nContent-Length: ${body.length}\r\n` +
      Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('') + '\r\n');
    sock.write(body);
    sock.resume();
  };
}

export const FLOODS = {
  // Sixteen bodies declared at 16 MiB and never sent.
  'declared-bodies': (port, ctl, stats) => keep(port, 16, (sock) => {
    stats.sent += 1;
    sock.write(`POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${16 * MiB}\r\n\r\n`);
    sock.resume();
  }, ctl, stats),
  // A 16 MiB form and a 16 MiB JSON body of empty objects, without a bearer, again and again.
  'form-body': (port, ctl, stats) => keep(port, 2, bodySender(port, {
    path: '/mcp', type: 'application/x-www-form-urlencoded', body: formBody }), ctl, stats),
  'json-body': (port, ctl, stats) => keep(port, 2, bodySender(port, {
    path: '/mcp', type: 'application/json', body: jsonBody }), ctl, stats),
  'oauth-form-body': (port, ctl, stats) => keep(port, 2, bodySender(port, {
    path: '/oauth/token', type: 'application/x-www-form-urlencoded', body: formBody }), ctl, stats),
  // Headers of about 4,000 empty fields (16 KiB) on many connections.
  'header-fields': (port, ctl, stats, opts) => {
    const header = Buffer.from('GET /health HTTP/1.1\r\n' + 'a:\r\n'.repeat(4090) + '\r\n');
    keep(port, opts.fieldConnections, (sock) => { stats.sent += 1; sock.write(header); sock.resume(); }, ctl, stats);
  },
  // Connections up to the server's bound, each pipelining requests and never reading.
  pipeliners: (port, ctl, stats, opts) => {
    const one = 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';
    const burst = Buffer.from(one.repeat(4096));
    keep(port, opts.maxConnections, (sock) => {
      sock.pause();
      const more = () => {
        if (ctl.stopped || sock.destroyed) return;
        stats.sent += 4096;
        if (sock.write(burst)) setImmediate(more); else sock.once('drain', more);
      };
      more();
    }, ctl, stats);
  },
};

/**
 * Runs one flood beside a signed-in client; resolves with its figures.
 * `server` from startFront, `token` from signIn.
 */
export async function runFlood(name, server, token, { seconds = 5, baselineSeconds = 2, fieldConnections = 1000,
  maxConnections = 200 } = {}) {
  const quiet = signedInClient(server.port, token);
  await sleep(baselineSeconds * 1000);
  const baseline = summary(await quiet.stop());

  const ctl = { stopped: false, cleanups: [] };
  const stats = { sent: 0 };
  const logBefore = server.log.lines;
  let peakKiB = server.rssKiB();
  const sampler = setInterval(() => { peakKiB = Math.max(peakKiB, server.rssKiB()); }, 100);
  const t0 = Date.now();
  FLOODS[name](server.port, ctl, stats, { fieldConnections, maxConnections });
  await sleep(300);  // the flood takes hold first
  const client = signedInClient(server.port, token);
  await sleep(seconds * 1000);
  const during = summary(await client.stop());
  ctl.stopped = true;
  const elapsed = (Date.now() - t0) / 1000;
  for (const c of ctl.cleanups) c();
  clearInterval(sampler);
  peakKiB = Math.max(peakKiB, server.rssKiB());
  await sleep(200);
  return {
    flood: name,
    requestsPerSecond: Math.round(stats.sent / elapsed),
    baseline, during,
    peakRssMiB: +(peakKiB / 1024).toFixed(1),
    logLines: server.log.lines - logBefore,
  };
}

async function main() {
  const seconds = Number(process.env.BENCH_FLOOD_SECONDS ?? 5);
  const baselineSeconds = Number(process.env.BENCH_BASELINE_SECONDS ?? 2);
  const fieldConnections = Number(process.env.BENCH_FIELD_CONNECTIONS ?? 1000);
  const maxConnections = Number(process.env.BENCH_MAX_CONNECTIONS ?? 200);
  const names = process.env.BENCH_FLOODS ? process.env.BENCH_FLOODS.split(',') : Object.keys(FLOODS);
  const f = (x) => (Number.isFinite(x) ? x.toFixed(1) : 'n/a');
  for (const name of names) {
    if (!FLOODS[name]) throw new Error(`no flood named ${name}`);
    // A fresh server for each, so that one flood's memory does not show in the next.
    const server = await startFront({ vars: { MCP_MAX_CONNECTIONS: String(maxConnections) } });
    try {
      const token = await signIn(server.port, server.passphrase);
      const r = await runFlood(name, server, token, { seconds, baselineSeconds, fieldConnections, maxConnections });
      console.log(`${r.flood.padEnd(16)} sent ${String(r.requestsPerSecond).padStart(7)} req/s | signed-in p50 ` +
        `${f(r.during.p50)} ms p99 ${f(r.during.p99)} ms (quiet ${f(r.baseline.p50)}/${f(r.baseline.p99)}) | ` +
        `signed in: ${r.during.signedIn ? 'yes' : 'NO'} | peak RSS ${r.peakRssMiB} MiB | log lines ${r.logLines}`);
    } finally {
      await server.stop();
    }
  }
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main().catch((e) => { console.error(e); process.exit(1); });
}

// What a stranger who knows the link can cost a signed-in client. One
// client signs in and calls a tool every 50 ms; first alone (its quiet
// baseline), then while each flood of the table below runs in turn. Per
// flood: the requests sent per second, the client's p50/p99 against its
// baseline, whether it is still signed in (a refresh and a call with the new
// token), the state file's size, the server's RSS and the log lines the
// flood wrote (the client's own [tool] lines counted apart). Loopback only: the document client ids come from a local
// HTTPS stand-in trusted through a CA made for the run.
//
//   node bench/internet.mjs
//
// Env: BENCH_SECONDS (10) per flood and for the baseline, BENCH_CONCURRENCY
// (16) senders per flood, BRISKLET (path of the binary). More floods: add
// an entry to FLOODS (a name and one request; `ctx` holds what a flood may
// need).
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startDocumentServer } from '../tests/e2e/metadata-doc-server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.BRISKLET ?? path.join(here, '..', 'build', 'brisklet');
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10);
const CONCURRENCY = Number(process.env.BENCH_CONCURRENCY ?? 16);
const PASSPHRASE = crypto.randomBytes(24).toString('hex');
const REDIRECT = 'http://127.0.0.1:9/callback';
const TICK_MS = 50;

// One request over a kept-alive connection; resolves with status and body.
function send(port, agent, { method = 'POST', target, headers = {}, body }) {
  const payload = body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  const h = { ...headers };
  if (payload) h['Content-Length'] = payload.length;
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: h, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(payload);
  });
}

const JSON_CT = { 'Content-Type': 'application/json' };
const FORM = { 'Content-Type': 'application/x-www-form-urlencoded' };
const hex = (n) => crypto.randomBytes(n).toString('hex');

// The floods, each one request as a stranger sends it.
const FLOODS = [
  {
    name: 'registrations',
    request: () => ({ target: '/oauth/register', headers: JSON_CT, body: { client_name: `flood ${hex(4)}`, redirect_uris: [REDIRECT] } }),
  },
  {
    name: 'wrong passphrases',
    request: (ctx) => ({
      target: '/oauth/authorize', headers: FORM,
      body: new URLSearchParams({
        client_id: ctx.stranger, redirect_uri: REDIRECT, response_type: 'code', code_challenge: 'x'.repeat(43),
        code_challenge_method: 'S256', passphrase: hex(24),
      }).toString(),
    }),
  },
  {
    name: 'junk bearer tokens',
    request: () => ({
      target: '/mcp', headers: { ...JSON_CT, Authorization: `Bearer ${hex(32)}` },
      body: { jsonrpc: '2.0', id: 1, method: 'tools/list' },
    }),
  },
  {
    name: 'junk refresh tokens',
    request: () => ({
      target: '/oauth/token', headers: FORM,
      body: new URLSearchParams({ grant_type: 'refresh_token', refresh_token: hex(32) }).toString(),
    }),
  },
  {
    name: 'document client ids',
    request: (ctx) => ({
      method: 'GET',
      target: `/oauth/authorize?${new URLSearchParams({
        client_id: `${ctx.docs.base}/doc-${hex(6)}.json`, redirect_uri: REDIRECT, response_type: 'code',
        code_challenge: 'x'.repeat(43), code_challenge_method: 'S256',
      })}`,
    }),
  },
];

function start(vars) {
  const env = { PATH: process.env.PATH, MCP_TOKEN: PASSPHRASE, MCP_PORT: '0', ...vars };
  const proc = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { text: '' };
  proc.stdout.setEncoding('utf8').on('data', (d) => (out.text += d));
  proc.stderr.setEncoding('utf8').on('data', (d) => (out.text += d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner:\n${out.text}`)), 20_000);
    const check = () => {
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\n/.exec(out.text);
      if (m) { clearTimeout(timer); resolve({ proc, port: Number(m[1]), out }); }
    };
    proc.stdout.on('data', check);
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`brisklet exited with ${code}:\n${out.text}`)); });
  });
}

async function signIn(port, agent) {
  const reg = await send(port, agent, { target: '/oauth/register', headers: JSON_CT, body: { client_name: 'bench user', redirect_uris: [REDIRECT] } });
  const client = JSON.parse(reg.text);
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const approved = await send(port, agent, {
    target: '/oauth/authorize', headers: FORM,
    body: new URLSearchParams({
      client_id: client.client_id, redirect_uri: REDIRECT, response_type: 'code', code_challenge: challenge,
      code_challenge_method: 'S256', passphrase: PASSPHRASE,
    }).toString(),
  });
  const code = new URL(approved.headers.location).searchParams.get('code');
  const tokens = await send(port, agent, {
    target: '/oauth/token', headers: FORM,
    body: new URLSearchParams({ grant_type: 'authorization_code', code, client_id: client.client_id, redirect_uri: REDIRECT, code_verifier: verifier }).toString(),
  });
  if (tokens.status !== 200) throw new Error(`sign-in failed: ${tokens.text}`);
  return { client, tokens: JSON.parse(tokens.text) };
}

const call = (port, agent, access) => send(port, agent, {
  target: '/mcp', headers: { ...JSON_CT, Authorization: `Bearer ${access}` },
  body: { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'todo_read', arguments: {} } },
});

// The signed-in client: a call every 50 ms until `until`; its latencies in ms.
async function tick(port, user, until) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const times = [];
  let failures = 0;
  while (Date.now() < until) {
    const t0 = performance.now();
    const r = await call(port, agent, user.tokens.access_token);
    times.push(performance.now() - t0);
    if (r.status !== 200) failures++;
    const wait = TICK_MS - (performance.now() - t0);
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
  }
  agent.destroy();
  return { times: times.sort((a, b) => a - b), failures };
}

const pct = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN);

async function rssMiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

async function main() {
  const docs = await startDocumentServer(new Proxy({}, {
    get: (_, p) => (typeof p === 'string' && /^\/doc-[0-9a-f]+\.json$/.test(p)
      ? (req, res) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({
        client_id: `https://${req.headers.host}${req.url}`, client_name: 'Flood document', redirect_uris: [REDIRECT],
      }))
      : undefined),
  }));
  const dir = await mkdtemp(path.join(os.tmpdir(), 'brisklet-bench-internet-'));
  const server = await start({ MCP_ROOT: dir, MCP_STATE_DIR: path.join(dir, 'state'), MCP_METADATA_TEST_CA: docs.caFile });
  const { port } = server;
  const stateFile = path.join(dir, 'state', 'gate-state');
  try {
    const agent = new http.Agent({ keepAlive: true });
    const user = await signIn(port, agent);
    const stranger = JSON.parse((await send(port, agent, {
      target: '/oauth/register', headers: JSON_CT, body: { client_name: 'stranger', redirect_uris: [REDIRECT] },
    })).text).client_id;
    const ctx = { docs, stranger };

    const quiet = await tick(port, user, Date.now() + SECONDS * 1000);
    const qp50 = pct(quiet.times, 0.5);
    const qp99 = pct(quiet.times, 0.99);
    console.log(`baseline: a tool call every ${TICK_MS} ms, ${quiet.times.length} calls, p50 ${qp50.toFixed(2)} ms, ` +
      `p99 ${qp99.toFixed(2)} ms; flood senders: ${CONCURRENCY}, ${SECONDS} s each`);
    console.log('flood                  sent/s  p50 ms (x quiet)   p99 ms (x quiet)  signed in  state file  RSS MiB  log lines  [tool]');

    for (const flood of FLOODS) {
      const linesBefore = server.out.text.split('\n').length;  // the last, unfinished one included
      const until = Date.now() + SECONDS * 1000;
      let sent = 0;
      let errors = 0;
      const sender = async () => {
        const a = new http.Agent({ keepAlive: true, maxSockets: 1 });
        while (Date.now() < until) {
          try {
            await send(port, a, flood.request(ctx));
          } catch {
            errors++;
          }
          sent++;
        }
        a.destroy();
      };
      const t0 = Date.now();
      const [loaded] = await Promise.all([tick(port, user, until), ...Array.from({ length: CONCURRENCY }, sender)]);
      const elapsed = (Date.now() - t0) / 1000;
      // Still signed in: the refresh token works and so does the new access token.
      const refreshed = await send(port, agent, {
        target: '/oauth/token', headers: FORM,
        body: new URLSearchParams({ grant_type: 'refresh_token', refresh_token: user.tokens.refresh_token, client_id: user.client.client_id }).toString(),
      });
      let signedIn = refreshed.status === 200;
      if (signedIn) {
        user.tokens = JSON.parse(refreshed.text);
        signedIn = (await call(port, agent, user.tokens.access_token)).status === 200 && loaded.failures === 0;
      }
      const p50 = pct(loaded.times, 0.5);
      const p99 = pct(loaded.times, 0.99);
      const size = (await stat(stateFile)).size;
      const rss = await rssMiB(server.proc.pid);
      // The server's lines during the flood: the client's own [tool] lines apart.
      const during = server.out.text.split('\n').slice(linesBefore - 1, -1);
      const tools = during.filter((l) => l.startsWith('[tool] ')).length;
      const lines = during.length - tools;
      console.log(`${flood.name.padEnd(22)} ${String(Math.round(sent / elapsed)).padStart(6)}  ` +
        `${p50.toFixed(2).padStart(7)} (${(p50 / qp50).toFixed(1)}x)  ${p99.toFixed(2).padStart(9)} (${(p99 / qp99).toFixed(1)}x)  ` +
        `${(signedIn ? 'yes' : 'NO').padStart(9)}  ${String(size).padStart(10)}  ${rss.toFixed(1).padStart(7)}  ${String(lines).padStart(9)}  ${String(tools).padStart(6)}` +
        (errors ? `  (${errors} send errors)` : ''));
      if (!signedIn) process.exitCode = 1;
    }
    agent.destroy();
  } finally {
    server.proc.kill('SIGTERM');
    await docs.close();
    await rm(dir, { recursive: true, force: true });
  }
}

await main();

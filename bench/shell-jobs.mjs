// The bash tool and the job tools, two builds side by side: each case is
// run against `BRISKLET` and `BRISKLET_BASE` (when set) in turns, round by
// round, one request at a time on loopback. Prints the median and p90 wall
// time of each case for each build, the server's mean CPU time per request
// (user+system from /proc) and their ratios (base over this build: above
// 1x means this build is faster).
//
//   BRISKLET_BASE=/path/to/other/brisklet node bench/shell-jobs.mjs
//
// Cases: `bash` of `true`; `bash` printing 1 MB; `job_start` of a command
// that ends at once (answered when its output is in); a job printing 8 MB,
// read with job_output to its end.
//
// Env: BENCH_RUNS (40 per case and build), BENCH_WARMUP_RUNS (3), BRISKLET
// (default build/brisklet), BRISKLET_BASE (none: this build alone),
// BENCH_CASES (only the cases whose name holds this text).
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.BRISKLET ?? path.join(here, '..', 'build', 'brisklet');
const BASE = process.env.BRISKLET_BASE;
const RUNS = Number(process.env.BENCH_RUNS ?? 40);
const WARMUP = Number(process.env.BENCH_WARMUP_RUNS ?? 3);
const PASSPHRASE = crypto.randomBytes(24).toString('hex');
const TICK = 100; // clock ticks per second of /proc/<pid>/stat

async function start(bin) {
  const root = await mkdtemp(path.join(os.tmpdir(), 'brisklet-bench-shell-'));
  // An empty home keeps this machine's login profile out of every call.
  const env = { PATH: process.env.PATH, HOME: root, MCP_TOKEN: PASSPHRASE, MCP_PORT: '0', MCP_ROOT: root, MCP_SHELL: 'bash' };
  const proc = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const base = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner:\n${out}`)), 20_000);
    proc.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\n/.exec(out);
      if (m) { clearTimeout(timer); resolve(`http://127.0.0.1:${m[1]}`); }
    });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${bin} exited with ${code}:\n${out}`)); });
  });
  return { bin, proc, base, root };
}

async function cpuSeconds(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / TICK;
}

let nextId = 1;
async function tool(server, name, args) {
  const r = await fetch(`${server.base}/mcp`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${PASSPHRASE}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: nextId++, method: 'tools/call', params: { name, arguments: args } }),
  });
  const body = await r.json();
  const result = body.result;
  if (r.status !== 200 || !result || result.isError) throw new Error(`${name} failed: ${JSON.stringify(body)}`);
  return result.content[0].text;
}

const jobId = (text) => Number(/\[job (\d+): /.exec(text)[1]);

const cases = [
  ['bash true', async (s) => { await tool(s, 'bash', { command: 'true' }); }],
  ['bash 1 MB output', async (s) => { await tool(s, 'bash', { command: "head -c 1000000 /dev/zero | tr '\\0' x" }); }],
  ['job_start, ends at once', async (s) => {
    const t = await tool(s, 'job_start', { command: 'echo hi' });
    if (!/exited with code 0/.test(t)) throw new Error(`the job had not ended: ${t}`);
  }],
  ['job of 8 MB, read to its end', async (s) => {
    const t = await tool(s, 'job_start', { command: "head -c 8000000 /dev/zero | tr '\\0' y" });
    const id = jobId(t);
    let offset = Number(/\[next offset: (\d+)\]/.exec(t)[1]);
    for (;;) {
      const r = await tool(s, 'job_output', { job_id: id, offset, wait_ms: 5000 });
      const next = Number(/\[next offset: (\d+)\]/.exec(r)[1]);
      if (next === offset && !/running for/.test(r)) break;
      offset = next;
    }
  }],
];

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const p90 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * 0.9))]; };

const load = async () => (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ');
console.log(`load average before: ${await load()}`);
const servers = [await start(BIN)];
if (BASE) servers.push(await start(BASE));
try {
  const rows = [];
  for (const [name, run] of cases) {
    if (process.env.BENCH_CASES && !name.includes(process.env.BENCH_CASES)) continue;
    const times = servers.map(() => []);
    const cpu = servers.map(() => 0);
    for (let i = 0; i < WARMUP + RUNS; i++) {
      // Turns alternate which build goes first.
      const order = i % 2 ? [...servers.keys()].reverse() : [...servers.keys()];
      for (const k of order) {
        const before = await cpuSeconds(servers[k].proc.pid);
        const t0 = process.hrtime.bigint();
        await run(servers[k]);
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        if (i >= WARMUP) {
          times[k].push(ms);
          cpu[k] += (await cpuSeconds(servers[k].proc.pid)) - before;
        }
      }
    }
    rows.push({ name, stats: servers.map((_, k) => ({ median: median(times[k]), p90: p90(times[k]), cpuMs: (cpu[k] / RUNS) * 1000 })) });
  }
  const f = (x) => x.toFixed(2).padStart(8);
  console.log(`\n${'case'.padEnd(30)} ${'median ms'.padStart(9)} ${'p90 ms'.padStart(8)} ${'cpu ms'.padStart(8)}` +
    (BASE ? `   ${'base med'.padStart(9)} ${'base p90'.padStart(8)} ${'base cpu'.padStart(8)}   ratio (base/this): median, cpu` : ''));
  for (const { name, stats } of rows) {
    const [a, b] = stats;
    let line = `${name.padEnd(30)} ${f(a.median).padStart(9)} ${f(a.p90)} ${f(a.cpuMs)}`;
    if (b) line += `   ${f(b.median).padStart(9)} ${f(b.p90)} ${f(b.cpuMs)}   ${(b.median / a.median).toFixed(2)}x, ${a.cpuMs > 0 ? (b.cpuMs / a.cpuMs).toFixed(2) + 'x' : 'n/a'}`;
    console.log(line);
  }
} finally {
  for (const s of servers) {
    s.proc.kill('SIGTERM');
    await new Promise((r) => s.proc.once('exit', r));
    await rm(s.root, { recursive: true, force: true });
  }
  console.log(`\nload average after: ${await load()}`);
}

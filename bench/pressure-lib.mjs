// Shared by bench/slow-clients.mjs and bench/slow-uploads.mjs: start brisklet
// on a free loopback port, read its memory from /proc, small statistics.
// Loopback only.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..');
export const BRISKLET = process.env.BRISKLET ?? path.join(REPO, 'build', 'brisklet');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const note = (s) => process.stderr.write(`bench: ${s}\n`);

export function envNumber(name, fallback) {
  const raw = process.env[name];
  if (raw === undefined || raw === '') return fallback;
  const n = Number(raw);
  if (!Number.isFinite(n) || n < 0) throw new Error(`${name} must be a number of 0 or more, got '${raw}'`);
  return n;
}

/** Starts brisklet with `vars` added to its environment; resolves once it listens. */
export async function startBrisklet(vars = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'brisklet-pressure-'));
  const token = randomBytes(24).toString('hex');
  const env = { ...process.env, MCP_TOKEN: token, MCP_ROOT: root, MCP_PORT: '0', ...vars };
  const proc = spawn(BRISKLET, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.setEncoding('utf8').on('data', (d) => (out += d));
  proc.stderr.setEncoding('utf8').on('data', (d) => (out += d));
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`brisklet did not start:\n${out}`)), 20_000);
    proc.on('exit', (code) => reject(new Error(`brisklet exited with ${code}:\n${out}`)));
    proc.stdout.on('data', () => {
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\n[^]*Local endpoint[^\n]*\n\n/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
  });
  return {
    port, token, pid: proc.pid,
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
      rmSync(root, { recursive: true, force: true });
    },
  };
}

/** A field of /proc/PID/status in KiB (VmRSS, VmHWM). */
export function procKiB(pid, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

export const mib = (kib) => (kib / 1024).toFixed(1);

export function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

export const ratio = (a, b) => (b > 0 && Number.isFinite(a) ? `${(a / b).toFixed(2)}x` : 'n/a');

/** A raw loopback connection; resolves once connected, never rejects on a later error. */
export function connect(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.on('error', () => {});
    sock.once('connect', () => resolve(sock));
    sock.once('close', () => resolve(sock));
  });
}

/** One request on a fresh connection; resolves with status and milliseconds. */
export function timedGet(port, p) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const req = http.get({ host: '127.0.0.1', port, path: p, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - t0) / 1e6 }));
    });
    req.on('error', (e) => resolve({ status: e.code ?? 'error', ms: Number(process.hrtime.bigint() - t0) / 1e6 }));
    req.setTimeout(30_000, () => req.destroy(new Error('timeout')));
  });
}

#!/usr/bin/env node
// Runs the official MCP conformance CLI against a fresh server: every server
// scenario the CLI lists (pending ones too), or those named on the command
// line, with conformance-baseline.yml naming the scenarios that do not apply
// and why. Exits non-zero when a scenario outside the baseline fails, when
// one inside it passes (its entry is stale), or when the baseline names a
// scenario the CLI does not know or gives one no reason.
// Usage: node tests/e2e/conformance.mjs [scenario ...]
import { spawn } from 'node:child_process';
import { access, readdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeTempDir, NODE22, REPO, startServer } from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CLI = path.join(REPO, 'node_modules', '@modelcontextprotocol', 'conformance', 'dist', 'index.js');
const PRELOAD = path.join(here, 'conformance-auth.mjs');
const BASELINE = path.join(here, 'conformance-baseline.yml');

function run(args, env = process.env) {
  return new Promise((resolve, reject) => {
    const child = spawn(NODE22, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), 240_000);
    child.on('error', reject);
    child.on('close', (code, signal) => { clearTimeout(timer); resolve({ code, signal, output }); });
  });
}

// "  - name # reason" under "server:"; every entry needs its reason.
async function readBaseline() {
  const entries = new Map();
  const problems = [];
  for (const line of (await readFile(BASELINE, 'utf8')).split('\n')) {
    const m = /^\s+-\s+([\w-]+)\s*(?:#\s*(.*))?$/.exec(line);
    if (!m) continue;
    if (!m[2]?.trim()) problems.push(`baseline entry ${m[1]} gives no reason`);
    entries.set(m[1], m[2]);
  }
  return { entries, problems };
}

// The CLI needs Node 22; the package ships one.
await access(NODE22);
const listed = await run([CLI, 'list', '--server']);
const known = [...listed.output.matchAll(/^\s+- ([\w-]+)/gm)].map((m) => m[1]);
if (listed.code !== 0 || known.length === 0) {
  process.stdout.write(`FAIL: the CLI listed no server scenarios\n${listed.output}\n`);
  process.exit(1);
}
const { entries, problems } = await readBaseline();
for (const name of entries.keys()) if (!known.includes(name)) problems.push(`baseline names ${name}, which the CLI does not list`);
const wanted = process.argv.length > 2 ? process.argv.slice(2) : known;
for (const name of wanted) if (!known.includes(name)) problems.push(`no scenario ${name}`);
if (problems.length) {
  process.stdout.write(`FAIL\n${problems.join('\n')}\n`);
  process.exit(1);
}

const server = await startServer();
const results = await makeTempDir('brisklet-conformance-');
let failed = false;
try {
  const env = { ...process.env, BRISKLET_E2E_BEARER: server.token, NO_COLOR: '1', FORCE_COLOR: '0' };
  const base = ['--import', PRELOAD, CLI, 'server', '--url', server.url, '--expected-failures', BASELINE, '-o', results];
  // One run for the whole list; a scenario at a time when some are named.
  const runs = process.argv.length > 2 ? wanted.map((s) => [...base, '--scenario', s]) : [[...base, '--suite', 'all']];
  for (const args of runs) {
    const r = await run(args, env);
    if (r.code !== 0) {
      failed = true;
      process.stdout.write(`${r.output}\n`);
    }
  }
  // Each scenario's outcome, and why a check failed.
  const seen = new Set();
  for (const dir of (await readdir(results)).sort()) {
    const scenario = known.find((s) => dir.startsWith(`server-${s}-`) && /^\d{4}-/.test(dir.slice(`server-${s}-`.length)));
    if (!scenario) continue;
    seen.add(scenario);
    const checks = JSON.parse(await readFile(path.join(results, dir, 'checks.json'), 'utf8'));
    const bad = checks.filter((c) => c.status === 'FAILURE' || c.status === 'WARNING');
    const verdict = bad.length === 0 ? 'pass' : entries.has(scenario) ? 'fails as expected' : 'FAILS';
    process.stdout.write(`${verdict.padEnd(17)} ${scenario}${entries.has(scenario) && bad.length ? ` (${entries.get(scenario)})` : ''}\n`);
    if (bad.length && !entries.has(scenario))
      for (const c of bad) process.stdout.write(`    ${c.status} ${c.id}: ${c.errorMessage ?? JSON.stringify(c.details ?? {})}\n`);
    if (bad.length === 0 && entries.has(scenario)) process.stdout.write('    passes, but the baseline names it: remove its entry\n');
  }
  for (const s of wanted) {
    if (!seen.has(s)) {
      failed = true;
      process.stdout.write(`FAILS             ${s}: no results\n`);
    }
  }
} finally {
  await server.stop();
  await rm(results, { recursive: true, force: true });
}
process.stdout.write(failed ? 'FAIL\n' : 'PASS\n');
process.exitCode = failed ? 1 : 0;

#!/usr/bin/env node
// Runs scenarios of the official MCP conformance CLI against a fresh server.
// Usage: node tests/e2e/conformance.mjs [scenario ...]
// (default: server-initialize tools-list ping dns-rebinding-protection). Exits non-zero on any failure.
import { spawn } from 'node:child_process';
import { access } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { NODE22, REPO, startServer } from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CLI = path.join(REPO, 'node_modules', '@modelcontextprotocol', 'conformance', 'dist', 'index.js');
const PRELOAD = path.join(here, 'conformance-auth.mjs');
const scenarios = process.argv.length > 2 ? process.argv.slice(2) : ['server-initialize', 'tools-list', 'ping', 'dns-rebinding-protection'];

function run(cmd, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), 120_000);
    child.on('error', reject);
    child.on('close', (code, signal) => { clearTimeout(timer); resolve({ code, signal, output }); });
  });
}

// The CLI needs Node 22; the package ships one.
await access(NODE22);
const server = await startServer();
let failed = 0;
try {
  for (const scenario of scenarios) {
    const env = { ...process.env, BRISKLET_E2E_BEARER: server.token, NO_COLOR: '1', FORCE_COLOR: '0' };
    const r = await run(NODE22, ['--import', PRELOAD, CLI, 'server', '--url', server.url, '--scenario', scenario], env);
    // Both the exit status and the summary must agree: all checks passed, none failed.
    const summary = /Passed: (\d+)\/(\d+), (\d+) failed/.exec(r.output);
    const ok = r.code === 0 && summary && summary[1] === summary[2] && Number(summary[1]) > 0 && summary[3] === '0';
    process.stdout.write(`${ok ? 'PASS' : 'FAIL'} ${scenario} (exit ${r.code ?? r.signal})\n`);
    if (!ok) {
      failed++;
      process.stdout.write(`${r.output}\n`);
    }
  }
} finally {
  await server.stop();
}
process.exitCode = failed ? 1 : 0;

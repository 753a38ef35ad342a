// The server under a service manager, without one: a listening socket handed
// over (socket activation), notifications on NOTIFY_SOCKET with the watchdog,
// and the graceful end on SIGTERM. A python3 helper plays the service
// manager's side of the datagram socket.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile, rm } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';

import { alive, BIN, callTool, eventually, freePort, makeTempDir, request, startServer, TOKEN, toolText } from './helpers.mjs';

// Receives datagrams on a Unix socket and prints each as one JSON line.
const RECEIVER = `
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("bound", flush=True)
while True:
    print(json.dumps(s.recv(4096).decode()), flush=True)
`;

async function notifyReceiver(dir) {
  const address = path.join(dir, 'notify');
  const proc = spawn('python3', ['-c', RECEIVER, address], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  let buf = '';
  proc.stdout.setEncoding('utf8').on('data', (d) => {
    buf += d;
    for (let i; (i = buf.indexOf('\n')) >= 0; buf = buf.slice(i + 1)) lines.push(buf.slice(0, i));
  });
  assert.ok(await eventually(() => lines[0] === 'bound', { attempts: 100, everyMs: 50 }), 'receiver did not bind');
  return {
    address,
    messages: () => lines.slice(1).map((l) => JSON.parse(l)),
    stop: () => proc.kill('SIGKILL'),
  };
}

// Runs the binary through `sh -c '... exec brisklet'`, so that LISTEN_PID
// can name the very process that runs it, as systemd sets it; resolves with
// its exit code and error output (it is expected to refuse to start).
async function launchWithListenVars(listenFds, { redirect = '' } = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('MCP_') && !k.startsWith('LISTEN_')) env[k] = v;
  Object.assign(env, { MCP_TOKEN: TOKEN, MCP_PORT: '0', BRISKLET_BIN: BIN });
  const proc = spawn('sh', ['-c', `LISTEN_PID=$$ LISTEN_FDS=${listenFds} exec "$BRISKLET_BIN" ${redirect}`], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '', stderr = '';
  proc.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
  proc.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
  const code = await new Promise((r) => proc.on('close', (c) => r(c)));
  clearTimeout(timer);
  return { code, stdout, stderr };
}

describe('graceful end on SIGTERM', () => {
  test('answers the call under way, ends its processes and exits 0', async () => {
    const dir = await makeTempDir();
    const s = await startServer();
    try {
      const pidFile = path.join(dir, 'pid');
      const call = callTool(s, 'bash', { command: `echo $$ > ${pidFile}; sleep 60; echo never`, timeout_ms: 120000 });
      const pid = await eventually(async () => Number((await readFile(pidFile, 'utf8').catch(() => '')).trim()));
      assert.ok(pid > 0 && alive(pid), 'the command did not start');
      // An idle kept-alive connection is closed at once rather than held.
      const idle = net.connect(s.port, '127.0.0.1');
      await new Promise((r) => idle.on('connect', r));
      const idleClosed = new Promise((r) => idle.on('close', r));

      const t0 = Date.now();
      s.proc.kill('SIGTERM');
      const result = await call;
      const text = toolText(result);
      assert.match(text, /\[exit code: null\]$/, 'the killed command is reported');
      assert.ok(!text.includes('never'));
      const { code, signal } = await s.stop();
      assert.equal(code, 0, `exit code ${code} signal ${signal}`);
      assert.ok(Date.now() - t0 < 5000, 'the way out took longer than its grace');
      assert.equal(alive(pid), false, 'the tool process outlived the server');
      await idleClosed;
    } finally {
      await s.stop();
      await rm(dir, { recursive: true, force: true });
    }
  });
});

describe('socket activation', () => {
  test('a socket handed over by the service manager is served, and nothing of the handover reaches the tools', async () => {
    const port = await freePort();
    const root = await makeTempDir();
    const proc = spawn(
      'systemd-socket-activate',
      ['-l', `127.0.0.1:${port}`, `-E`, `MCP_TOKEN=${TOKEN}`, '-E', `MCP_ROOT=${root}`, '-E', 'MCP_PORT=1', '-E', `PATH=${process.env.PATH}`, BIN],
      { stdio: ['ignore', 'pipe', 'pipe'] },
    );
    let out = '';
    proc.stdout.setEncoding('utf8').on('data', (d) => (out += d));
    proc.stderr.setEncoding('utf8').on('data', (d) => (out += d));
    try {
      // The port listens before the server runs: the first request waits in
      // the backlog and starts it.
      const health = await eventually(async () => {
        try {
          return await request(port, { method: 'GET', path: '/health' });
        } catch {
          return null;
        }
      });
      assert.equal(health?.status, 200, out);
      assert.match(out, new RegExp(`listening on http://127\\.0\\.0\\.1:${port}\\n`));
      assert.match(out, /not MCP_PORT's 1/);
      const s = { port, token: TOKEN };
      const env = toolText(await callTool(s, 'bash', { command: 'env | grep -E "^(LISTEN_|NOTIFY_SOCKET|WATCHDOG_)" ; ls -l /proc/self/fd | grep -c socket: || true' }));
      assert.equal(env, '0\n\n[exit code: 0]');
    } finally {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.on('exit', r)));
      await rm(root, { recursive: true, force: true });
    }
  });

  const refused = [
    { name: 'two sockets', fds: '2', message: /2 sockets were passed/ },
    { name: 'a count that is not a number', fds: 'x1', message: /LISTEN_FDS is not a number/ },
    { name: 'descriptor 3 not a socket', fds: '1', redirect: '3</dev/null', message: /descriptor 3 is not a socket/ },
  ];
  for (const c of refused) {
    test(`refuses to start: ${c.name}`, async () => {
      const r = await launchWithListenVars(c.fds, { redirect: c.redirect ?? '' });
      assert.equal(r.code, 1, r.stdout + r.stderr);
      assert.equal(r.stdout, '', 'nothing listened');
      assert.match(r.stderr, c.message);
    });
  }

  test('variables meant for another process are ignored: it binds as usual', async () => {
    const s = await startServer({ vars: { LISTEN_PID: '1', LISTEN_FDS: '1' } });
    try {
      assert.equal((await request(s.port, { method: 'GET', path: '/health' })).status, 200);
    } finally {
      await s.stop();
    }
  });
});

describe('notifications', () => {
  let dir;
  before(async () => (dir = await makeTempDir()));
  after(async () => rm(dir, { recursive: true, force: true }));

  test('READY=1 once listening, WATCHDOG=1 from the event loop, STOPPING=1 on SIGTERM', async () => {
    const rx = await notifyReceiver(dir);
    const s = await startServer({ vars: { NOTIFY_SOCKET: rx.address, WATCHDOG_USEC: '300000' } });
    try {
      assert.ok(await eventually(() => rx.messages().some((m) => m.startsWith('READY=1\n')), { attempts: 50, everyMs: 20 }));
      const ready = rx.messages().find((m) => m.startsWith('READY=1\n'));
      assert.equal(ready, `READY=1\nSTATUS=Listening on 127.0.0.1:${s.port}`);
      // Every 100 ms for a time-out of 300 ms. A loaded machine may run the
      // timer late, never early: wait for three pings, then check that they
      // came no faster than the period allows.
      const pings = () => rx.messages().filter((m) => m === 'WATCHDOG=1').length;
      const before = pings();
      const from = performance.now();
      assert.ok(await eventually(() => pings() - before >= 3, { attempts: 250, everyMs: 20 }),
        `${pings() - before} pings in ${Math.round(performance.now() - from)} ms, waiting for 3`);
      await sleep(300);
      const fed = pings() - before;
      const took = performance.now() - from;
      assert.ok(fed <= took / 100 + 2, `${fed} pings in ${Math.round(took)} ms: faster than every 100 ms`);
      // A stopped process feeds nothing.
      s.proc.kill('SIGSTOP');
      const atStop = rx.messages().length;
      await sleep(400);
      assert.equal(rx.messages().length, atStop);
      s.proc.kill('SIGCONT');
      const env = toolText(await callTool(s, 'bash', { command: 'env | grep -cE "^(NOTIFY_SOCKET|WATCHDOG_)" || true' }));
      assert.equal(env, '0\n\n[exit code: 0]');
      s.proc.kill('SIGTERM');
      assert.equal((await s.stop()).code, 0);
      assert.ok(rx.messages().includes('STOPPING=1'));
    } finally {
      await s.stop();
      rx.stop();
    }
  });

  test('without NOTIFY_SOCKET nothing is sent and nothing is said about it', async () => {
    const s = await startServer({ vars: { WATCHDOG_USEC: '300000' } });
    try {
      assert.equal((await request(s.port, { method: 'GET', path: '/health' })).status, 200);
      assert.equal(s.stderr.includes('service manager'), false, s.stderr);
    } finally {
      await s.stop();
    }
  });
});

// The bash tool through the real server: what a call returns, how it ends,
// where it runs and what it can see.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, rm, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { TOKEN, alive, callTool, eventually, makeTempDir, request, startServer, toolText } from './helpers.mjs';

const LIMIT = 5000;
const timedOut = (ms) => `[timed out after ${ms}ms — process killed]\n\n[exit code: null]`;
// Long enough for the shell to start and write its pid files before the
// time-out on a loaded machine.
const ROOMY_MS = 5000;
const midNotice = (n) => `\n\n... [output truncated, ${n} characters omitted]\n\n`;

const bash = (s, args) => callTool(s, 'bash', args);

describe('bash tool', () => {
  let s;
  let home;
  before(async () => {
    // The tool runs a login shell: an empty HOME keeps this machine's own
    // profile (slow, noisy) out of the results and the timings.
    home = await makeTempDir('brisklet-home-');
    s = await startServer({
      vars: { MCP_SHELL: 'bash', MCP_ALLOW_OUTSIDE_ROOT: '0', MCP_MAX_OUTPUT: String(LIMIT), HOME: home },
    });
    await mkdir(path.join(s.root, 'sub'));
    await symlink('sub', path.join(s.root, 'sub-link'));
    await writeFile(path.join(s.root, 'plain.txt'), 'x');
  });
  after(async () => {
    await s?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  });

  const readPid = (name) => {
    const file = path.join(s.root, `${name}.pid`);
    assert.ok(existsSync(file), `${name}.pid was not written before the time-out`);
    return Number(readFileSync(file, 'utf8'));
  };

  const results = [
    { name: 'output and exit code', args: { command: 'echo hi' }, text: 'hi\n\n[exit code: 0]' },
    { name: 'no output', args: { command: 'exit 3' }, text: '[exit code: 3]' },
    { name: 'error output only', args: { command: 'echo err >&2' }, text: '[stderr]\nerr\n\n[exit code: 0]' },
    {
      name: 'both streams',
      args: { command: 'echo out; echo err >&2; exit 2' },
      text: 'out\n\n[stderr]\nerr\n\n[exit code: 2]',
    },
    { name: 'white-space-only output left out', args: { command: "printf ' \\n\\t \\n'; printf '\\n' >&2" }, text: '[exit code: 0]' },
    { name: 'leading spaces kept', args: { command: "printf '  indented\\n'" }, text: '  indented\n\n[exit code: 0]' },
    { name: 'killed by a signal', args: { command: 'kill -KILL $$' }, text: '[exit code: null]' },
    { name: 'time-out', args: { command: 'sleep 5', timeout_ms: 1000 }, text: timedOut(1000) },
    {
      name: 'output before the time-out is kept',
      args: { command: 'echo started; echo warned >&2; sleep 60', timeout_ms: ROOMY_MS },
      text: `started\n\n[stderr]\nwarned\n\n${timedOut(ROOMY_MS)}`,
    },
    { name: 'highest time-out accepted', args: { command: 'echo ok', timeout_ms: 600000 }, text: 'ok\n\n[exit code: 0]' },
    {
      name: 'a character split across pipe writes arrives whole',
      args: { command: "printf '\\xe2'; sleep 0.2; printf '\\x82\\xac'" },
      text: '€\n\n[exit code: 0]',
    },
    {
      name: 'a four-byte character split on the error stream',
      args: { command: "printf '\\xf0\\x9f' >&2; sleep 0.2; printf '\\x98\\x80' >&2" },
      text: '[stderr]\n😀\n\n[exit code: 0]',
    },
    { name: 'invalid bytes replaced', args: { command: "printf 'a\\xffb'" }, text: 'a\uFFFDb\n\n[exit code: 0]' },
    // Over the limit the beginning and the end of the output, the end of the
    // error output and the status lines stay, with one notice between.
    // With LIMIT 5000 and only the exit code line: 4984 units for the
    // output, a third from its start and the rest from its end.
    {
      name: 'output over the limit keeps both ends and an exact count',
      args: { command: "head -c 3000000 /dev/zero | tr '\\0' x" },
      text: 'x'.repeat(1661) + midNotice(3_000_000 - 4984) + 'x'.repeat(3323) + '\n\n[exit code: 0]',
    },
    {
      // 27 units around the streams: the error output (18) whole, 4955 for the output.
      name: 'a failing build keeps its error output and exit code',
      args: { command: 'yes | head -c 300000; echo "fatal: link failed" >&2; exit 2' },
      text: (() => {
        const out = 'y\n'.repeat(150_000).slice(0, -1);
        return out.slice(0, 1651) + midNotice(out.length - 4955) + out.slice(-3304) +
          '\n\n[stderr]\nfatal: link failed\n\n[exit code: 2]';
      })(),
    },
    {
      name: 'the limit counts UTF-16 units and never splits a character',
      args: { command: "for i in $(seq 3000); do printf '😀'; done" },
      text: '😀'.repeat(830) + midNotice(6000 - 1660 - 3322) + '😀'.repeat(1661) + '\n\n[exit code: 0]',
    },
    {
      name: 'the time-out line survives a flood',
      args: { command: "head -c 3000000 /dev/zero | tr '\\0' x; sleep 60", timeout_ms: ROOMY_MS },
      // 41 + 17 + 4 units of status lines leave 4938: 1646 from the start, 3292 from the end.
      text: 'x'.repeat(1646) + midNotice(3_000_000 - 4938) + 'x'.repeat(3292) + `\n\n${timedOut(ROOMY_MS)}`,
    },
    { name: 'tool processes are the first the kernel kills', args: { command: 'cat /proc/self/oom_score_adj' }, text: '1000\n\n[exit code: 0]' },
    // Only the three standard streams: no socket or file of the server's.
    // (`; true` keeps bash from replacing itself with ls, so ls lists the shell's own.)
    { name: 'no descriptor of the server is inherited', args: { command: 'ls /proc/$$/fd; true' }, text: '0\n1\n2\n\n[exit code: 0]' },
  ];
  for (const c of results) {
    test(c.name, async () => {
      const res = await bash(s, c.args);
      assert.notEqual(res.isError, true, JSON.stringify(res));
      assert.equal(toolText(res), c.text);
    });
  }

  test('lowest time-out accepted', async () => {
    // Whether the shell beats one second is up to the machine; only a refusal fails.
    const res = await bash(s, { command: 'true', timeout_ms: 1000 });
    assert.notEqual(res.isError, true, JSON.stringify(res));
    assert.match(toolText(res), /^(\[exit code: 0\]|\[timed out after 1000ms — process killed\]\n\n\[exit code: null\])$/);
  });

  const workingDirectories = [
    { name: 'the root by default', cwd: undefined, dir: '' },
    { name: 'a folder inside', cwd: 'sub', dir: 'sub' },
    { name: 'a link inside, resolved', cwd: 'sub-link', dir: 'sub' },
    { name: 'an absolute path inside', cwd: () => path.join(s.root, 'sub'), dir: 'sub' },
  ];
  for (const c of workingDirectories) {
    test(`runs in ${c.name}`, async () => {
      const args = { command: 'pwd -P' };
      if (c.cwd !== undefined) args.cwd = typeof c.cwd === 'function' ? c.cwd() : c.cwd;
      const res = await bash(s, args);
      assert.equal(toolText(res), `${path.join(s.root, c.dir)}\n\n[exit code: 0]`);
    });
  }

  // Each refused call must leave its marker file uncreated: the command never ran.
  const refusals = [
    {
      name: 'a working folder outside the root',
      args: { cwd: '../..' },
      text: () =>
        `Error: Path is outside the allowed directory (${s.root}): ${path.resolve(s.root, '../..')}. ` +
        'Set MCP_ALLOW_OUTSIDE_ROOT=1 to allow the whole disk.',
    },
    {
      name: 'a missing working folder',
      args: { cwd: 'no-such-dir' },
      includes: () => ['Error: Cannot start bash: ENOENT', `'${path.join(s.root, 'no-such-dir')}'`],
    },
    { name: 'a working folder that is a file', args: { cwd: 'plain.txt' }, includes: () => ['Error: Cannot start bash: ENOTDIR'] },
    { name: 'timeout_ms below the minimum', args: { timeout_ms: 999 }, includes: () => ['Error: ', 'timeout_ms'] },
    { name: 'timeout_ms above the maximum', args: { timeout_ms: 600001 }, includes: () => ['Error: ', 'timeout_ms'] },
    { name: 'timeout_ms not whole', args: { timeout_ms: 1500.5 }, includes: () => ['Error: ', 'timeout_ms'] },
    { name: 'timeout_ms as a string', args: { timeout_ms: '2000' }, includes: () => ['Error: ', 'timeout_ms'] },
    { name: 'cwd not a string', args: { cwd: 7 }, includes: () => ['Error: ', 'cwd'] },
  ];
  refusals.forEach((c, i) => {
    test(`refuses ${c.name}`, async () => {
      const marker = path.join(s.root, `ran-${i}`);
      const res = await bash(s, { command: `touch '${marker}'`, ...c.args });
      assert.equal(res.isError, true, JSON.stringify(res));
      const text = toolText(res);
      if (c.text) assert.equal(text, c.text());
      for (const part of c.includes?.() ?? []) assert.ok(text.includes(part), `"${text}" lacks ${part}`);
      assert.equal(existsSync(marker), false, 'the command ran');
    });
  });

  test('refuses a call without a command', async () => {
    const res = await bash(s, {});
    assert.equal(res.isError, true);
    assert.match(toolText(res), /^Error: .*command/);
  });

  test('the command sees the MCP_ settings but never the passphrase', async () => {
    const text = toolText(await bash(s, { command: 'env' }));
    const lines = text.split('\n');
    for (const line of [
      `MCP_ROOT=${s.root}`,
      'MCP_PORT=0',
      'MCP_SHELL=bash',
      'MCP_ALLOW_OUTSIDE_ROOT=0',
      `MCP_MAX_OUTPUT=${LIMIT}`,
    ]) {
      assert.ok(lines.includes(line), `env lacks ${line}`);
    }
    assert.equal(lines.some((l) => l.startsWith('MCP_TOKEN=')), false);
    assert.equal(text.includes(TOKEN), false);
  });

  test('a command that ignores SIGTERM is still ended', { timeout: 60_000 }, async () => {
    const res = await bash(s, { command: "trap '' TERM; sleep 1000 & echo $! > ignorer.pid; wait", timeout_ms: ROOMY_MS });
    assert.equal(toolText(res), timedOut(ROOMY_MS));
    const pid = readPid('ignorer');
    assert.ok(await eventually(() => !alive(pid)), `sleep ${pid} survived`);
  });

  test('a background job holding the pipes does not hold the call', { timeout: 60_000 }, async () => {
    const res = await bash(s, { command: 'sleep 1000 & echo $!' });
    const m = /^(\d+)\n\n\[exit code: 0\]$/.exec(toolText(res));
    assert.ok(m, toolText(res));
    const pid = Number(m[1]);
    try {
      assert.equal(alive(pid), true, 'the job was not ended with the call');
    } finally {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  });

  test('at the time-out no process of the group survives', { timeout: 60_000 }, async () => {
    // Children, a grandchild, and one that ignores SIGTERM (for the SIGKILL that follows).
    const command = [
      'echo $$ > g0.pid',
      'sleep 1000 & echo $! > g1.pid',
      "(trap '' TERM; exec sleep 1000) & echo $! > g2.pid",
      "sh -c 'sleep 1000 & echo $! > g3.pid; wait' &",
      'wait',
    ].join('\n');
    const res = await bash(s, { command, timeout_ms: ROOMY_MS });
    assert.equal(toolText(res), timedOut(ROOMY_MS));
    const pids = ['g0', 'g1', 'g2', 'g3'].map(readPid);
    try {
      const survivors = () => pids.filter(alive);
      assert.ok(await eventually(() => survivors().length === 0), `still running: ${survivors()}`);
    } finally {
      for (const pid of pids) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
  });

  test('calls run side by side and the server stays responsive', { timeout: 60_000 }, async () => {
    // Each command waits (boundedly) for the other's marker and for "go",
    // which is created only after /health has answered.
    const waiter = (me, other) =>
      `touch ${me}.mark; i=0; while [ ! -e ${other}.mark ] || [ ! -e go.mark ]; do ` +
      'i=$((i+1)); [ $i -gt 300 ] && break; sleep 0.1; done; ' +
      `[ -e ${other}.mark ] && [ -e go.mark ] && echo ${me}-saw-${other}`;
    const settled = { a: false, b: false };
    const pa = bash(s, { command: waiter('a', 'b') }).finally(() => (settled.a = true));
    const pb = bash(s, { command: waiter('b', 'a') }).finally(() => (settled.b = true));
    const mark = (n) => path.join(s.root, `${n}.mark`);
    try {
      assert.ok(await eventually(() => existsSync(mark('a')) && existsSync(mark('b'))), 'both commands did not start');
      const health = await request(s.port, { method: 'GET', path: '/health' });
      assert.equal(health.status, 200);
      assert.deepEqual(health.json, { status: 'ok' });
      assert.deepEqual(settled, { a: false, b: false }, 'a call ended before it was released');
    } finally {
      await writeFile(mark('go'), '');
    }
    const [ra, rb] = await Promise.all([pa, pb]);
    assert.equal(toolText(ra), 'a-saw-b\n\n[exit code: 0]');
    assert.equal(toolText(rb), 'b-saw-a\n\n[exit code: 0]');
  });
});

describe('bash tool with an unknown shell', () => {
  let s;
  before(async () => { s = await startServer({ vars: { MCP_SHELL: 'zsh' } }); });
  after(() => s?.stop());

  test('anything but bash and cmd means PowerShell, which cannot start here', async () => {
    const res = await bash(s, { command: 'echo hi' });
    assert.equal(res.isError, true, JSON.stringify(res));
    assert.match(toolText(res), /^Error: Cannot start powershell\.exe: ENOENT/);
  });
});

test('what a call left running ends with the server', { timeout: 30_000 }, async () => {
  const s = await startServer({ vars: { MCP_SHELL: 'bash' } });
  let pids;
  try {
    const res = await bash(s, { command: 'sleep 300 >/dev/null 2>&1 & echo $!; setsid sleep 301 >/dev/null 2>&1 & echo $!' });
    pids = toolText(res).split('\n').filter((l) => /^\d+$/.test(l)).map(Number);
    assert.equal(pids.length, 2, toolText(res));
    assert.ok(pids.every(alive), 'the background processes were ended with the call');
  } finally {
    await s.stop();
  }
  try {
    assert.ok(await eventually(() => !pids.some(alive)), `still running after the server ended: ${pids.filter(alive)}`);
  } finally {
    for (const pid of pids) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
});

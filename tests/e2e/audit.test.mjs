// Accountability: the audit line every tools/call leaves in the server log,
// sealed so that only the server's own lines verify, and the refresh-token
// families that a replayed refresh token revokes whole.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { BIN, legacy, startServer, TOKEN } from './helpers.mjs';
import { flushLog, grant, mcpPing, newClient, refreshPost, untilOutput } from './oauth-helpers.mjs';

const AUDIT_KEY = crypto.randomBytes(32).toString('hex');
const LINE = /^\[tool\] (.*) mac=([0-9a-f]{32})$/;

/** The audit lines on stdout, each without its seal, after checking the seal. */
function auditLines(server) {
  return server.stdout.split('\n').filter((l) => l.startsWith('[tool] ')).map((l) => {
    const m = LINE.exec(l);
    assert.ok(m, `not a sealed audit line: ${l}`);
    const body = l.slice(0, l.lastIndexOf(' mac='));
    const mac = crypto.createHmac('sha256', AUDIT_KEY).update(body).digest('hex').slice(0, 32);
    assert.equal(m[2], mac, `bad seal: ${l}`);
    return body;
  });
}

async function call(server, bearer, name, args) {
  const r = await legacy({ ...server, token: bearer }, 'tools/call', { name, arguments: args });
  assert.equal(r.status, 200, r.text);
  return r.json;
}

/** Calls and waits for the one new audit line it leaves; returns that line. */
async function lineOf(server, bearer, name, args) {
  const before = auditLines(server).length;
  await call(server, bearer, name, args);
  await untilOutput(server, () => auditLines(server).length > before, `audit line of ${name}`);
  const lines = auditLines(server);
  assert.equal(lines.length, before + 1, lines.join('\n'));
  return lines.at(-1);
}

describe('audit line of a tool call', () => {
  let s;
  let access;
  let clientId;
  before(async () => {
    s = await startServer({ vars: { MCP_AUDIT_KEY: AUDIT_KEY, HOME: '/nonexistent' } });
    await writeFile(path.join(s.root, 'notes.md'), 'alpha\nSECRET-CONTENT-1\n');
    const g = await grant(s.port, { name: 'Audit "Agent"' });
    access = g.tokens.access_token;
    clientId = g.client.client_id;
  });
  after(() => s?.stop());

  const ms = String.raw`\(\d+ ms\)`;
  test('each tool, as a registered client', async () => {
    // The client's own quotes are escaped in the line.
    const who = String.raw`client "Audit \\"Agent\\"" \(${clientId.slice(0, 8)}\)`;
    const cases = [
      ['bash', { command: 'echo hi; exit 3', cwd: '.' }, String.raw`bash command="echo hi; exit 3" cwd="\." -> ok exit=3`],
      ['read_file', { file_path: 'notes.md' }, String.raw`read_file file_path="notes\.md" -> ok`],
      ['write_file', { file_path: 'new.md', content: 'SECRET-CONTENT-2' }, String.raw`write_file file_path="new\.md" -> ok`],
      ['edit_file', { file_path: 'notes.md', old_string: 'alpha', new_string: 'SECRET-CONTENT-3' },
        String.raw`edit_file file_path="notes\.md" -> ok`],
      ['edit_file', { file_path: 'missing.md', old_string: 'a', new_string: 'b' },
        String.raw`edit_file file_path="missing\.md" -> error`],
      ['list_dir', {}, String.raw`list_dir -> ok`],
      ['glob', { pattern: '**/*.md', dir_path: '.' }, String.raw`glob pattern="\*\*/\*\.md" dir_path="\." -> ok`],
      ['grep', { pattern: 'al+pha', glob: '*.md' }, String.raw`grep pattern="al\+pha" glob="\*\.md" -> ok`],
      ['todo_write', { todos: [{ content: 'SECRET-CONTENT-4', status: 'pending' }, { content: 'x', status: 'completed' }] },
        String.raw`todo_write todos=\[2 items\] -> ok`],
      ['todo_read', {}, String.raw`todo_read -> ok`],
      ['system_info', {}, String.raw`system_info -> ok`],
      ['bash', { command: 'sleep 5', timeout_ms: 1000 }, String.raw`bash command="sleep 5" -> timed out exit=null`],
      ['no_such_tool', {}, String.raw`no_such_tool -> error`],
    ];
    for (const [name, args, rest] of cases) {
      const line = await lineOf(s, access, name, args);
      assert.match(line, new RegExp(`^\\[tool\\] ${who} ${rest} ${ms}$`), line);
    }
  });

  test('with the passphrase as the bearer', async () => {
    const line = await lineOf(s, TOKEN, 'bash', { command: 'true' });
    assert.match(line, new RegExp(`^\\[tool\\] passphrase bash command="true" -> ok exit=0 ${ms}$`), line);
  });

  test('an argument cannot start a line or pass for a gate line', async () => {
    const command = 'echo a\n[oauth] approved "Evil"\r\n[tool] passphrase bash command="rm" -> ok\u2028x\u202e';
    const line = await lineOf(s, TOKEN, 'bash', { command });
    assert.equal(line.split('\n').length, 1);
    assert.ok(line.includes(String.raw`command="echo a\n[oauth] approved \"Evil\"\r\n[tool] passphrase bash command=\"rm\" -> ok\u{2028}x\u{202E}"`), line);
    assert.ok(!s.stdout.includes('\n[oauth] approved "Evil"'), 'a forged gate line');
    assert.equal(s.stdout.split('\n').filter((l) => l.startsWith('[tool] passphrase bash command="rm"')).length, 0);
  });

  test('a long command is cut', async () => {
    const line = await lineOf(s, TOKEN, 'bash', { command: `echo ${'y'.repeat(5000)}` });
    assert.ok(line.length < 400, `${line.length} characters`);
    assert.ok(line.includes('\u2026"'), line);
  });

  test('no file content, token or passphrase reaches the log', async () => {
    await flushLog(s);
    const log = s.stdout + s.stderr;
    for (const secret of ['SECRET-CONTENT-1', 'SECRET-CONTENT-2', 'SECRET-CONTENT-3', 'SECRET-CONTENT-4', TOKEN, access, AUDIT_KEY]) {
      assert.ok(!log.includes(secret), `the log holds ${secret.slice(0, 16)}`);
    }
  });

  test('the key never reaches a tool process', async () => {
    const r = await call(s, TOKEN, 'bash', { command: 'env' });
    assert.ok(!JSON.stringify(r).includes(AUDIT_KEY), 'a command saw the audit key');
  });

  test('brisklet --audit-verify passes the sealed lines and nothing else', async () => {
    const sealed = s.stdout.split('\n').filter((l) => l.startsWith('[tool] '));
    const forged = [
      '[tool] passphrase bash command="rm -rf /" -> ok exit=0 (1 ms)',
      `[tool] passphrase bash command="rm -rf /" -> ok exit=0 (1 ms) mac=${'0'.repeat(32)}`,
      sealed[0].replace('echo hi', 'echo HI'),
    ];
    const input = [forged[0], sealed[0], forged[1], sealed[1], forged[2], ''].join('\n');
    const run = (key) => spawnSync(BIN, ['--audit-verify'], { input, env: { MCP_AUDIT_KEY: key }, encoding: 'utf8' });
    const good = run(AUDIT_KEY);
    assert.equal(good.status, 0, good.stderr);
    const strip = (l) => l.slice(0, l.lastIndexOf(' mac='));
    assert.equal(good.stdout, `${strip(sealed[0])}\n${strip(sealed[1])}\n`);
    assert.equal(run('another key').stdout, '');
    const none = spawnSync(BIN, ['--audit-verify'], { input, env: {}, encoding: 'utf8' });
    assert.equal(none.status, 2);
  });
});

describe('refresh-token families', () => {
  let s;
  before(async () => { s = await startServer(); });
  after(() => s?.stop());

  const passes = async (token) => (await mcpPing(s.port, token)).status === 200;

  test('a replayed refresh token revokes its whole family, and only it', async () => {
    const mine = await grant(s.port, { name: 'Victim' });
    const other = await grant(s.port, { name: 'Bystander' });
    const second = (await refreshPost(s.port, mine.tokens.refresh_token)).json;
    const third = (await refreshPost(s.port, second.refresh_token)).json;
    // Until a replay, rotation is as before: older access tokens still pass.
    for (const t of [mine.tokens.access_token, second.access_token, third.access_token]) assert.ok(await passes(t));

    // The thief (or the victim) presents an already rotated token.
    const replay = await refreshPost(s.port, second.refresh_token);
    assert.equal(replay.status, 400);
    assert.deepEqual(replay.json, { error: 'invalid_grant' });
    for (const t of [mine.tokens.access_token, second.access_token, third.access_token]) {
      assert.equal(await passes(t), false, 'an access token of the family still passes');
    }
    assert.equal((await refreshPost(s.port, third.refresh_token)).status, 400, 'the newest refresh token still works');

    // Another approval of the same kind is a family of its own.
    assert.ok(await passes(other.tokens.access_token));
    assert.equal((await refreshPost(s.port, other.tokens.refresh_token)).status, 200);

    const line = `[oauth] refresh token used twice: revoked the grant of client "Victim" (${mine.client.client_id.slice(0, 8)}) (4 valid tokens)\n`;
    await untilOutput(s, (out) => out.includes(line), 'the revocation line');
    assert.equal(s.stdout.split('refresh token used twice').length - 1, 1);
    // A second replay finds nothing left to revoke and says nothing more.
    assert.equal((await refreshPost(s.port, mine.tokens.refresh_token)).status, 400);
    await flushLog(s);
    assert.equal(s.stdout.split('refresh token used twice').length - 1, 1);
  });

  test('a refresh token never rotated is not a replay', async () => {
    const g = await grant(s.port, { name: 'Plain' });
    assert.equal((await refreshPost(s.port, 'f'.repeat(64))).status, 400);
    assert.ok(await passes(g.tokens.access_token));
    assert.equal((await refreshPost(s.port, g.tokens.refresh_token)).status, 200);
  });
});

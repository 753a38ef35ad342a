// Clients and grants kept in MCP_STATE_DIR: a restart signs no one out,
// rotation and replay detection hold across it, a new passphrase ends every
// grant, and a spoiled or unwritable folder never stops the server.
import assert from 'node:assert/strict';
import { readdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import { eventually, freePort, makeTempDir, startServer, TOKEN } from './helpers.mjs';
import { authorizeGet, authzParams, grant, mcpPing, pkce, refreshPost } from './oauth-helpers.mjs';

const dirs = [];
async function stateDir() {
  const d = await makeTempDir('brisklet-state-');
  dirs.push(d);
  return d;
}
after(async () => Promise.all(dirs.map((d) => rm(d, { recursive: true, force: true }))));

const oauthLines = (server) => server.stdout.split('\n').filter((l) => l.startsWith('[oauth] '));
// The line the gate says at start about its state folder (the first of its lines).
const startLine = (server) => oauthLines(server)[0] ?? '';

// Access tokens are bound to the server's origin: every restart of a test
// comes back on the same port, as the installed server does.
const ports = new Map();
async function withServer(dir, fn, { token = TOKEN } = {}) {
  if (!ports.has(dir)) ports.set(dir, await freePort());
  const server = await startServer({ token, vars: { MCP_STATE_DIR: dir, MCP_PORT: String(ports.get(dir)) } });
  try {
    return await fn(server);
  } finally {
    await server.stop();
  }
}

const pingStatus = async (server, token) => (await mcpPing(server.port, token)).status;

describe('a restart on the same state folder', () => {
  test('keeps the client, its access token and its refresh token; replay still ends the grant', async () => {
    const dir = await stateDir();
    const first = await withServer(dir, async (s) => {
      assert.match(startLine(s), /^\[oauth\] no saved clients or grants yet: keeping them in /);
      return grant(s.port);
    });

    const rotated = await withServer(dir, async (s) => {
      assert.equal(startLine(s), '[oauth] restored 1 client and 1 grant from the state folder');
      assert.equal(await pingStatus(s, first.tokens.access_token), 200);
      // The registration is still known: the consent page opens without a new one.
      const page = await authorizeGet(s.port, authzParams(first.client, pkce().challenge));
      assert.equal(page.status, 200, page.text);
      const r = await refreshPost(s.port, first.tokens.refresh_token);
      assert.equal(r.status, 200, r.text);
      assert.ok(!s.stdout.includes('registered client'));
      return r.json;
    });

    await withServer(dir, async (s) => {
      assert.equal(await pingStatus(s, rotated.access_token), 200);
      // The used refresh token, presented again after a restart, is a replay.
      const replay = await refreshPost(s.port, first.tokens.refresh_token);
      assert.equal(replay.status, 400);
      // The line reaches us through a pipe in its own time: wait for it.
      const replayLine = /\[oauth\] refresh token used twice: revoked the grant of client "e2e client"/;
      assert.ok(await eventually(() => replayLine.test(s.stdout), { attempts: 50, everyMs: 20 }), s.stdout);
      assert.equal(await pingStatus(s, rotated.access_token), 401);
      assert.equal((await refreshPost(s.port, rotated.refresh_token)).status, 400);
    });
    // The revocation itself was kept.
    await withServer(dir, async (s) => {
      assert.equal(await pingStatus(s, rotated.access_token), 401);
      assert.equal((await refreshPost(s.port, rotated.refresh_token)).status, 400);
    });
  });

  test('the folder holds no token and no passphrase', async () => {
    const dir = await stateDir();
    const seen = [TOKEN];
    await withServer(dir, async (s) => {
      const g = await grant(s.port);
      seen.push(g.tokens.access_token, g.tokens.refresh_token, g.code, g.verifier);
      const r = await refreshPost(s.port, g.tokens.refresh_token);
      seen.push(r.json.access_token, r.json.refresh_token);
    });
    for (const name of await readdir(dir)) {
      const bytes = await readFile(path.join(dir, name), 'utf8');
      for (const secret of seen) assert.ok(!bytes.includes(secret), `${name} holds a secret`);
    }
  });
});

describe('a state the server does not take', () => {
  test('another passphrase starts with no clients and no grants', async () => {
    const dir = await stateDir();
    const g = await withServer(dir, (s) => grant(s.port));
    await withServer(dir, async (s) => {
      assert.equal(startLine(s),
        '[oauth] the passphrase has changed: starting with no clients and no grants (the saved ones are ended)');
      assert.equal(await pingStatus(s, g.tokens.access_token), 401);
      const r = await refreshPost(s.port, g.tokens.refresh_token, { client_id: g.client.client_id });
      assert.equal(r.json.error, 'invalid_client');
    }, { token: 'another-passphrase-0123456789' });
    // The state was replaced: the old passphrase does not bring the grants back.
    await withServer(dir, async (s) => {
      assert.match(startLine(s), /passphrase has changed/);
      assert.equal(await pingStatus(s, g.tokens.access_token), 401);
    });
  });

  test('a spoiled file is set aside with one line, and the server starts empty', async () => {
    const dir = await stateDir();
    const g = await withServer(dir, (s) => grant(s.port));
    const file = path.join(dir, 'gate-state');
    const spoiled = (await readFile(file, 'utf8')).replace('"e2e client"', '"e2e clienT"');
    await writeFile(file, spoiled);
    await withServer(dir, async (s) => {
      const lines = oauthLines(s);
      assert.equal(lines.length, 1, lines.join('\n'));
      assert.match(lines[0], /^\[oauth\] the state file could not be used, as its seal does not match: it was altered; it was set aside as .*gate-state\.set-aside-\d{8}-\d{6}, and the server starts with no clients and no grants$/);
      assert.equal(await pingStatus(s, g.tokens.access_token), 401);
      assert.equal(await pingStatus(s, TOKEN), 200);
    });
    const names = await readdir(dir);
    const kept = names.find((n) => n.startsWith('gate-state.set-aside-'));
    assert.ok(kept, names.join(' '));
    assert.equal(await readFile(path.join(dir, kept), 'utf8'), spoiled);
  });

  test('a folder that cannot be made means memory only, said once', async () => {
    const dir = await stateDir();
    const notAFolder = path.join(dir, 'file');
    await writeFile(notAFolder, 'x');
    await withServer(path.join(notAFolder, 'state'), async (s) => {
      assert.match(startLine(s), /^\[oauth\] clients and grants cannot be kept in .*\/file\/state \(ENOTDIR.*\): keeping them in memory only, so a restart signs every client out$/);
      const g = await grant(s.port);
      assert.equal(await pingStatus(s, g.tokens.access_token), 200);
    });
  });
});

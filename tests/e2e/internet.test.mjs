// What a stranger who knows the link can do. Requests for host names that
// are neither loopback ones nor the public host get 421 before any route;
// floods of registrations and of metadata-document client ids neither sign
// a signed-in client out (before or after a restart) nor reach the state
// file, and write a bounded number of log lines.
import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { json, startDocumentServer } from './metadata-doc-server.mjs';
import { freePort, makeTempDir, request, startServer, TOKEN } from './helpers.mjs';
import {
  authorizeGet, authzParams, grant, JSON_CT, pkce, REDIRECT, refreshPost, refusal, UNKNOWN_CLIENT, untilOutput,
} from './oauth-helpers.mjs';

const PUBLIC = 'tunnel.example.net';
const PING = { jsonrpc: '2.0', id: 1, method: 'ping' };
// The default number of lines logged one by one (the suites' helper raises it).
const DEFAULT_LOG = { MCP_LOG_BURST: undefined };

describe('only known host names', () => {
  let s;
  before(async () => { s = await startServer({ vars: { MCP_ALLOWED_HOSTS: PUBLIC, ...DEFAULT_LOG } }); });
  after(() => s?.stop());

  const ROUTES = [
    ['GET', '/health'],
    ['POST', '/mcp', PING],
    ['GET', '/mcp'],
    ['OPTIONS', '/mcp'],
    ['GET', '/.well-known/oauth-protected-resource'],
    ['GET', '/.well-known/oauth-authorization-server'],
    ['POST', '/oauth/register', { redirect_uris: [REDIRECT] }],
    ['GET', '/oauth/authorize?client_id=x'],
    ['POST', '/oauth/authorize', { client_id: 'x' }],
    ['POST', '/oauth/token', { grant_type: 'refresh_token', refresh_token: 'x' }],
    ['GET', '/no/such/route'],
  ];
  const foreign = () => [
    { Host: 'evil.example.com' },
    { Host: `evil.example.com:${s.port}`, Origin: `http://evil.example.com:${s.port}` },
    { Host: `${PUBLIC}.evil.example` },
    { Host: `localhost:${s.port}`, 'X-Forwarded-Host': 'evil.example.com' },
    { Host: `127.0.0.1:${s.port}`, 'X-Forwarded-Host': `${PUBLIC}, evil.example.com` },
  ];
  const known = () => [
    { Host: `127.0.0.1:${s.port}` },
    { Host: `LocalHost.:${s.port}` },
    { Host: `[::1]:${s.port}` },
    { Host: PUBLIC.toUpperCase() },
    { Host: `${PUBLIC}.` },
    { Host: `127.0.0.1:${s.port}`, 'X-Forwarded-Host': PUBLIC, 'X-Forwarded-Proto': 'https' },
  ];
  const send = (method, target, body, headers) =>
    request(s.port, { method, path: target, headers: { ...JSON_CT, Authorization: `Bearer ${TOKEN}`, ...headers }, body });

  test('a foreign host is refused on every route: 421, one line, before the bearer is looked at', async () => {
    for (const [method, target, body] of ROUTES) {
      for (const headers of foreign()) {
        const r = await send(method, target, body, headers);
        const what = `${method} ${target} ${JSON.stringify(headers)}`;
        assert.equal(r.status, 421, what);
        assert.match(r.headers['content-type'] ?? '', /^text\/plain/, what);
        assert.match(r.text, /^[^\n]+\n$/, what);
      }
    }
  });

  test('loopback names and the public host pass on every route', async () => {
    for (const [method, target, body] of ROUTES) {
      for (const headers of known()) {
        const r = await send(method, target, body, headers);
        assert.notEqual(r.status, 421, `${method} ${target} ${JSON.stringify(headers)}: ${r.text}`);
      }
    }
    const r = await send('POST', '/mcp', PING, { Host: PUBLIC });
    assert.equal(r.status, 200, r.text);
  });

  test('a burst of refusals is one log line', async () => {
    for (let i = 0; i < 20; i++) assert.equal((await send('GET', '/health', undefined, { Host: 'evil.example.com' })).status, 421);
    await untilOutput(s, (out) => out.includes('[http] refused a request for host'), 'the refusal line');
    // Anything logged after the refusals comes after them: an approval is always logged.
    const { client } = await grant(s.port, { name: 'after the refusals' });
    await untilOutput(s, (out) => out.includes('[oauth] approved "after the refusals"'), 'the approval line');
    const refusals = s.stdout.split('\n').filter((l) => l.startsWith('[http] refused a request for host'));
    assert.equal(refusals.length, 1, s.stdout);
    assert.match(refusals[0], /host "evil\.example\.com"/);
    assert.ok(client.client_id);
  });
});

describe('floods against a state folder', () => {
  const dirs = [];
  let docs;
  before(async () => {
    // Any /doc-N.json is a good document: each one a new client.
    const routes = new Proxy({}, {
      get: (_, p) => (typeof p === 'string' && /^\/doc-\d+\.json$/.test(p)
        ? (req, res) => json({
          client_id: `https://${req.headers.host}${req.url}`, client_name: 'Flood', redirect_uris: [REDIRECT],
        })(req, res)
        : undefined),
    });
    docs = await startDocumentServer(routes);
  });
  after(async () => {
    await docs?.close();
    await Promise.all(dirs.map((d) => rm(d, { recursive: true, force: true })));
  });

  test('registrations and document client ids sign nobody out and never reach the disk', async () => {
    const dir = await makeTempDir('brisklet-state-');
    dirs.push(dir);
    const port = await freePort();
    const vars = { MCP_STATE_DIR: dir, MCP_PORT: String(port), MCP_METADATA_TEST_CA: docs.caFile, ...DEFAULT_LOG };
    const file = path.join(dir, 'gate-state');

    const a = await startServer({ vars });
    let signedIn;
    let firstStranger;
    try {
      signedIn = await grant(a.port, { name: 'Signed in' });
      const saved = await readFile(file);

      // More registrations than the pool of clients without a grant holds.
      const total = 10_200;
      let next = 0;
      const registerOne = async () => {
        while (next < total) {
          const i = next++;
          const r = await request(a.port, { path: '/oauth/register', headers: JSON_CT, body: { client_name: `s${i}`, redirect_uris: [REDIRECT] } });
          assert.equal(r.status, 201, r.text);
          if (i === 0) firstStranger = r.json;
        }
      };
      await Promise.all(Array.from({ length: 16 }, registerOne));
      // Clients known by their documents enter the same pool.
      for (let i = 0; i < 30; i++) {
        const clientId = `${docs.base}/doc-${i}.json`;
        const r = await authorizeGet(a.port, authzParams({ client_id: clientId, redirect_uris: [REDIRECT] }, pkce().challenge));
        assert.equal(r.status, 200, r.text);
      }

      assert.deepEqual(await readFile(file), saved, 'the flood changed the state file');
      // The pool's oldest made room; the signed-in client did not.
      const gone = await authorizeGet(a.port, authzParams(firstStranger, pkce().challenge));
      assert.equal(gone.text, refusal(UNKNOWN_CLIENT, REDIRECT));
      const page = await authorizeGet(a.port, authzParams(signedIn.client, pkce().challenge));
      assert.equal(page.status, 200, page.text);
      const r = await refreshPost(a.port, signedIn.tokens.refresh_token, { client_id: signedIn.client.client_id });
      assert.equal(r.status, 200, r.text);
      signedIn.tokens = r.json;

      // Five lines of each kind at most in the first minute (a minute may
      // have turned, and with it another five and a summary).
      const count = (re) => a.stdout.split('\n').filter((l) => re.test(l)).length;
      assert.ok(count(/^\[oauth\] registered client/) <= 10, a.stdout.slice(0, 2000));
      assert.ok(count(/^\[oauth\] fetched client metadata document/) <= 10);
      assert.ok(a.stdout.split('\n').length < 60, `${a.stdout.split('\n').length} lines`);
    } finally {
      await a.stop();
    }

    const b = await startServer({ vars });
    try {
      assert.match(b.stdout, /\[oauth\] restored 1 client and 1 grant from the state folder/);
      const page = await authorizeGet(b.port, authzParams(signedIn.client, pkce().challenge));
      assert.equal(page.status, 200, page.text);
      const r = await refreshPost(b.port, signedIn.tokens.refresh_token, { client_id: signedIn.client.client_id });
      assert.equal(r.status, 200, r.text);
      // Clients without a grant were not kept.
      const lost = await authorizeGet(b.port, authzParams(firstStranger, pkce().challenge));
      assert.equal(lost.text, refusal(UNKNOWN_CLIENT, REDIRECT));
    } finally {
      await b.stop();
    }
  });
});

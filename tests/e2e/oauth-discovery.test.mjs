// The gate's public face: the discovery documents, dynamic registration, and
// every advertised URL following the origin a proxy reports.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { envelope, request, startServer } from './helpers.mjs';
import {
  authorizeGet, authzParams, flushLog, grant, hiddenFields, location, mcpPing, newClient, pkce, refreshPost, register, REDIRECT,
  untilOutput,
} from './oauth-helpers.mjs';

const PRM_PATHS = ['/.well-known/oauth-protected-resource', '/.well-known/oauth-protected-resource/mcp'];
const ASM_PATHS = [
  '/.well-known/oauth-authorization-server',
  '/.well-known/oauth-authorization-server/mcp',
  '/.well-known/openid-configuration',
];

const protectedResource = (o) => ({
  resource: `${o}/mcp`,
  authorization_servers: [o],
  scopes_supported: ['mcp'],
  bearer_methods_supported: ['header'],
});

const authorizationServer = (o) => ({
  issuer: o,
  authorization_endpoint: `${o}/oauth/authorize`,
  token_endpoint: `${o}/oauth/token`,
  registration_endpoint: `${o}/oauth/register`,
  scopes_supported: ['mcp'],
  response_types_supported: ['code'],
  grant_types_supported: ['authorization_code', 'refresh_token'],
  code_challenge_methods_supported: ['S256'],
  token_endpoint_auth_methods_supported: ['none'],
  authorization_response_iss_parameter_supported: true,
  client_id_metadata_document_supported: true,
});

const get = (port, path, headers = {}) => request(port, { method: 'GET', path, headers });

/** Fetches every path of a document; asserts they are byte-identical and returns the parsed one. */
async function documentAt(port, paths, headers) {
  const answers = await Promise.all(paths.map((p) => get(port, p, headers)));
  for (const [i, r] of answers.entries()) {
    assert.equal(r.status, 200, `${paths[i]}: ${r.text}`);
    assert.match(r.headers['content-type'] ?? '', /^application\/json/, paths[i]);
    assert.equal(r.text, answers[0].text, `${paths[i]} differs from ${paths[0]}`);
  }
  return answers[0].json;
}

/** Deep equality plus the member order, which deepEqual does not see. */
function assertOrdered(actual, expected) {
  assert.deepEqual(actual, expected);
  assert.deepEqual(Object.keys(actual), Object.keys(expected));
}

let s;
before(async () => {
  s = await startServer({ vars: { MCP_ALLOWED_HOSTS: 'box.example,inner,tunnel.example.net,elsewhere.example.net' } });
});
after(() => s?.stop());

describe('discovery documents', () => {
  test('protected resource metadata: both routes byte-identical, members in order', async () => {
    assertOrdered(await documentAt(s.port, PRM_PATHS), protectedResource(s.origin));
  });

  test('authorization server metadata: three routes byte-identical, members in order, iss support a boolean', async () => {
    const doc = await documentAt(s.port, ASM_PATHS);
    assertOrdered(doc, authorizationServer(s.origin));
    assert.equal(doc.authorization_response_iss_parameter_supported, true);
  });
});

describe('dynamic client registration', () => {
  const REFUSAL = { error: 'invalid_redirect_uri', error_description: 'redirect_uris is required' };
  const refusals = [
    ['no body at all', undefined],
    ['an empty object', {}],
    ['redirect_uris a single text', { redirect_uris: REDIRECT, client_name: 'one' }],
    ['redirect_uris an empty list', { redirect_uris: [], client_name: 'none' }],
    ['redirect_uris null', { redirect_uris: null }],
    ['redirect_uris an object', { redirect_uris: { 0: REDIRECT } }],
  ];
  test('a body over 64 KiB is refused by the real front with 413 invalid_client_metadata; at 64 KiB it registers', async () => {
    const sized = (bytes) => {
      const head = `{"client_name":"big","redirect_uris":["${REDIRECT}"],"pad":"`;
      return head + 'p'.repeat(bytes - head.length - 2) + '"}';
    };
    assert.equal((await register(s.port, sized(64 * 1024))).status, 201);
    const r = await register(s.port, sized(64 * 1024 + 1));
    assert.equal(r.status, 413, r.text);
    assert.deepEqual(r.json, { error: 'invalid_client_metadata', error_description: 'the registration body is larger than 64 KiB' });
  });

  test('a client_name with forged lines and terminal escapes stays one escaped log line', async () => {
    const forged = 'Desk\n[oauth] approved "Admin"\r\n\u001b[2J\u2028x';
    const c = await newClient(s.port, { name: forged });
    const line = `[oauth] registered client "Desk\\n[oauth] approved \\"Admin\\"\\r\\n\\u{1B}[2J\\u{2028}x" (${c.client_id})\n`;
    await untilOutput(s, (out) => out.includes(line), line);
    assert.ok(!s.stdout.includes('\n[oauth] approved "Admin"'), s.stdout);
    // The 201 body and the consent page still carry the name as registered.
    assert.equal(c.client_name, forged);
  });

  test('a long client_name is cut in the log line', async () => {
    const name = 'N'.repeat(256);
    const c = await newClient(s.port, { name });
    const line = `[oauth] registered client "${'N'.repeat(100)}\u2026" (${c.client_id})\n`;
    await untilOutput(s, (out) => out.includes(line), line);
  });

  for (const [name, body] of refusals) {
    test(`refuses ${name} with 400 invalid_redirect_uri and logs nothing`, async () => {
      await flushLog(s);
      const before = s.stdout;
      const r = body === undefined
        ? await request(s.port, { path: '/oauth/register', headers: { 'Content-Length': '0' } })
        : await register(s.port, body);
      assert.equal(r.status, 400, r.text);
      assert.match(r.headers['content-type'] ?? '', /^application\/json/);
      assert.deepEqual(r.json, REFUSAL);
      const marker = await flushLog(s);
      assert.equal(s.stdout, before + marker);
    });
  }

  const FIXED = {
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    scope: 'mcp',
  };
  const accepted = [
    { name: 'a named client', body: { client_name: 'Desk Agent', redirect_uris: [REDIRECT] }, shown: 'Desk Agent' },
    { name: 'no client_name', body: { redirect_uris: [REDIRECT] }, shown: 'Unnamed MCP client' },
    { name: 'an empty client_name', body: { client_name: '', redirect_uris: [REDIRECT] }, shown: 'Unnamed MCP client' },
    { name: 'a null client_name', body: { client_name: null, redirect_uris: [REDIRECT] }, shown: 'Unnamed MCP client' },
    {
      name: 'a client asking for a secret, the implicit grant and another scope',
      body: {
        client_name: 'Greedy', redirect_uris: [REDIRECT], token_endpoint_auth_method: 'client_secret_basic',
        grant_types: ['implicit', 'client_credentials'], response_types: ['token'], scope: 'admin', client_secret: 'mine',
        contacts: ['a@example.org'], logo_uri: 'https://example.org/logo.png',
      },
      shown: 'Greedy',
    },
    {
      name: 'redirect URIs of any form, duplicates included',
      body: { client_name: 'Odd', redirect_uris: ['not a url', REDIRECT, REDIRECT, 'myapp:/cb?x=1#f'] },
      shown: 'Odd',
    },
  ];
  for (const c of accepted) {
    test(`registers ${c.name}: 201 with the fixed record, the issue time and the log line`, async () => {
      const t0 = Math.floor(Date.now() / 1000);
      const r = await register(s.port, c.body);
      const t1 = Math.floor(Date.now() / 1000);
      assert.equal(r.status, 201, r.text);
      assert.match(r.headers['content-type'] ?? '', /^application\/json/);
      const { client_id: id, client_id_issued_at: issuedAt } = r.json;
      assert.match(id, /^[0-9a-f]{32}$/);
      assert.ok(Number.isInteger(issuedAt) && issuedAt >= t0 && issuedAt <= t1, `client_id_issued_at ${issuedAt}`);
      assertOrdered(r.json, {
        client_id: id, client_name: c.shown, redirect_uris: c.body.redirect_uris, ...FIXED, client_id_issued_at: issuedAt,
      });
      const line = `[oauth] registered client "${c.shown}" (${id})\n`;
      await untilOutput(s, (out) => out.includes(line), line);
    });
  }

  test('the same body twice makes two independent clients, both usable', async () => {
    const body = { client_name: 'Twin', redirect_uris: [REDIRECT] };
    const [a, b] = [(await register(s.port, body)).json, (await register(s.port, body)).json];
    assert.notEqual(a.client_id, b.client_id);
    for (const c of [a, b]) {
      const r = await authorizeGet(s.port, authzParams(c, pkce().challenge));
      assert.equal(r.status, 200, r.text);
      assert.equal(new Map(hiddenFields(r.text)).get('client_id'), c.client_id);
    }
  });

  test('an unnamed client is shown as "Unnamed MCP client" on the consent page', async () => {
    const c = (await register(s.port, { redirect_uris: [REDIRECT] })).json;
    const r = await authorizeGet(s.port, authzParams(c, pkce().challenge));
    assert.equal(r.status, 200);
    assert.ok(r.text.includes('Unnamed MCP client'), r.text);
  });
});

describe('request origin', () => {
  // Each case: the headers sent and the origin the gate must derive from them.
  const cases = [
    { name: 'plain loopback request', headers: {}, origin: (p) => `http://127.0.0.1:${p}` },
    { name: 'forwarded https only', headers: { 'X-Forwarded-Proto': 'https' }, origin: (p) => `https://127.0.0.1:${p}` },
    { name: 'forwarded proto list', headers: { 'X-Forwarded-Proto': 'https, http' }, origin: (p) => `https://127.0.0.1:${p}` },
    { name: 'empty forwarding headers', headers: { 'X-Forwarded-Proto': '', 'X-Forwarded-Host': '' }, origin: (p) => `http://127.0.0.1:${p}` },
    { name: 'Host header with a port', headers: { Host: 'box.example:9000' }, origin: () => 'http://box.example:9000' },
    {
      name: 'both forwarded headers',
      headers: { Host: 'inner:1', 'X-Forwarded-Proto': 'https', 'X-Forwarded-Host': 'tunnel.example.net' },
      origin: () => 'https://tunnel.example.net',
    },
  ];
  for (const c of cases) {
    test(`documents follow the ${c.name}`, async () => {
      const o = c.origin(s.port);
      assertOrdered(await documentAt(s.port, PRM_PATHS, c.headers), protectedResource(o));
      assertOrdered(await documentAt(s.port, ASM_PATHS, c.headers), authorizationServer(o));
    });
  }
});

describe('behind a proxy (x-forwarded-proto https, x-forwarded-host)', () => {
  const PUBLIC = 'https://tunnel.example.net';
  const FWD = { 'X-Forwarded-Proto': 'https', 'X-Forwarded-Host': 'tunnel.example.net' };
  const OTHER = { 'X-Forwarded-Proto': 'https', 'X-Forwarded-Host': 'elsewhere.example.net' };
  // A redirect URI off the loopback, so that the only loopback text a page could hold is the gate's own.
  const CLIENT_CB = 'https://client.example.org/cb';
  const loopbackAt = () => `127.0.0.1:${s.port}`;

  test('every URL in both documents names the public origin', async () => {
    for (const paths of [PRM_PATHS, ASM_PATHS]) {
      const r = await get(s.port, paths[0], FWD);
      assert.ok(!r.text.includes(loopbackAt()), r.text);
      const urls = JSON.stringify(r.json).match(/"[a-z]+:\/\/[^"]*"/g);
      assert.ok(urls.length >= 2);
      for (const u of urls) assert.ok(u.startsWith(`"${PUBLIC}`), `${u} in ${paths[0]}`);
    }
  });

  test('the challenge names the public origin', async () => {
    const r = await mcpPing(s.port, 'not-a-token', FWD);
    assert.equal(r.status, 401);
    assert.equal(
      r.headers['www-authenticate'],
      `Bearer resource_metadata="${PUBLIC}/.well-known/oauth-protected-resource", error="invalid_token", scope="mcp"`,
    );
  });

  test('the consent page names the public origin, and iss in the redirect is that origin', async () => {
    const client = await newClient(s.port, { redirects: [CLIENT_CB], headers: FWD });
    const params = authzParams(client, pkce().challenge);
    const page = await authorizeGet(s.port, params, FWD);
    assert.equal(page.status, 200, page.text);
    assert.ok(page.text.includes(PUBLIC), 'origin missing from the page');
    assert.ok(!page.text.includes('127.0.0.1'), 'loopback origin on the page');

    const r = await request(s.port, {
      path: '/oauth/authorize', headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...FWD },
      body: new URLSearchParams([...hiddenFields(page.text), ['passphrase', s.token]]).toString(),
    });
    const u = location(r);
    assert.equal(u.searchParams.get('iss'), PUBLIC);
    assert.ok(r.headers.location.includes(`iss=${encodeURIComponent(PUBLIC)}`), r.headers.location);
    // The page names where the code goes: the client's host, not the gate's.
    assert.ok(page.text.includes('sends the access code to <strong>client.example.org</strong>'), page.text);
  });

  test('a token obtained through the proxy passes the guard there and nowhere else', async () => {
    const { tokens } = await grant(s.port, { headers: FWD });
    assert.equal((await mcpPing(s.port, tokens.access_token, FWD)).status, 200);

    const elsewhere = [
      ['the loopback origin', {}],
      ['another public host', OTHER],
      ['the same host over http', { 'X-Forwarded-Proto': 'http', 'X-Forwarded-Host': 'tunnel.example.net' }],
    ];
    for (const [name, headers] of elsewhere) {
      const r = await mcpPing(s.port, tokens.access_token, headers);
      assert.equal(r.status, 401, name);
      assert.match(r.headers['www-authenticate'], /, error="invalid_token", scope="mcp", error_description="Token audience mismatch"$/, name);
      assert.deepEqual(r.json, envelope(-32001, 'Token audience mismatch'), name);
    }
    // A mismatch leaves the token in place.
    assert.equal((await mcpPing(s.port, tokens.access_token, FWD)).status, 200);
  });

  test('a refresh through the proxy keeps the public audience', async () => {
    const { tokens } = await grant(s.port, { headers: FWD });
    const r = await refreshPost(s.port, tokens.refresh_token, {}, { headers: FWD });
    assert.equal(r.status, 200, r.text);
    assert.equal((await mcpPing(s.port, r.json.access_token, FWD)).status, 200);
    assert.equal((await mcpPing(s.port, r.json.access_token)).status, 401);
  });
});

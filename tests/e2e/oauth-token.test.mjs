// The token endpoint: both grants, their refusals, audience binding at the
// guard, one-time use under concurrency, and secrets kept out of the output.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { envelope, startServer, TOKEN } from './helpers.mjs';
import {
  approve, authorizeGet, authorizePost, authzParams, flushLog, grant, mcpPing, newClient, pkce, refreshPost, s256, tokenPost,
  refusal, UNKNOWN_CLIENT, WRONG_PASSPHRASE,
} from './oauth-helpers.mjs';

const INVALID_GRANT = { error: 'invalid_grant' };
// A client_id the server does not know (as after a restart): the client must register again.
const UNKNOWN_CLIENT_TOKEN = { error: 'invalid_client', error_description: 'unknown client_id; register again' };
const PKCE_FAILED = { error: 'invalid_grant', error_description: 'PKCE check failed' };
const UNSUPPORTED = { error: 'unsupported_grant_type' };
const ENCODINGS = [['form', false], ['JSON', true]];

function assertTokenError(r, body) {
  assert.equal(r.status, 400, r.text);
  assert.match(r.headers['content-type'] ?? '', /^application\/json/);
  assert.deepEqual(r.json, body);
}

function assertTokens(r, scope = 'mcp') {
  assert.equal(r.status, 200, r.text);
  assert.match(r.headers['content-type'] ?? '', /^application\/json/);
  const t = r.json;
  assert.deepEqual(Object.keys(t), ['access_token', 'token_type', 'expires_in', 'refresh_token', 'scope']);
  assert.match(t.access_token, /^[0-9a-f]{64}$/);
  assert.match(t.refresh_token, /^[0-9a-f]{64}$/);
  assert.notEqual(t.access_token, t.refresh_token);
  assert.equal(t.token_type, 'Bearer');
  assert.equal(t.expires_in, 3600);
  assert.equal(t.scope, scope);
  return t;
}

async function assertPasses(port, token, headers) {
  const r = await mcpPing(port, token, headers);
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(r.json, { jsonrpc: '2.0', id: 1, result: {} });
}

async function assertMismatch(port, token, headers) {
  const r = await mcpPing(port, token, headers);
  assert.equal(r.status, 401, r.text);
  assert.match(r.headers['www-authenticate'], /error="invalid_token", scope="mcp", error_description="Token audience mismatch"$/);
  assert.deepEqual(r.json, envelope(-32001, 'Token audience mismatch'));
}

async function assertUnknown(port, token) {
  const r = await mcpPing(port, token);
  assert.equal(r.status, 401, r.text);
  assert.match(r.headers['www-authenticate'], /, error="invalid_token", scope="mcp"$/);
  assert.deepEqual(r.json, envelope(-32001, 'Unauthorized'));
}

const viaProxy = (host) => ({ 'X-Forwarded-Proto': 'https', 'X-Forwarded-Host': host });

// The token with its last character replaced by a different one: a token the server never issued.
const altered = (token) => `${token.slice(0, -1)}${token.endsWith('0') ? '4' : '0'}`;

let s;
before(async () => { s = await startServer({ vars: { MCP_ALLOWED_HOSTS: 'other.example,moved.example' } }); });
after(() => s?.stop());

/** A fresh approved code and the request that redeems it correctly. */
async function freshCode(authz = {}) {
  const client = await newClient(s.port);
  const { verifier, challenge } = pkce();
  const params = authzParams(client, challenge, authz);
  const code = await approve(s.port, params);
  const redeem = { grant_type: 'authorization_code', code, client_id: client.client_id, redirect_uri: params.redirect_uri, code_verifier: verifier };
  return { client, verifier, challenge, params, code, redeem };
}

describe('authorization_code grant', () => {
  for (const [enc, json] of ENCODINGS) {
    test(`${enc}: a good request gets the token response, and the token passes the guard`, async () => {
      const { redeem } = await freshCode();
      const t = assertTokens(await tokenPost(s.port, redeem, { json }));
      await assertPasses(s.port, t.access_token);
      // The refresh token is not an access token.
      await assertUnknown(s.port, t.refresh_token);
    });

    test(`${enc}: the code works once`, async () => {
      const { redeem } = await freshCode();
      assertTokens(await tokenPost(s.port, redeem, { json }));
      assertTokenError(await tokenPost(s.port, redeem, { json }), INVALID_GRANT);
    });

    test(`${enc}: a wrong verifier fails PKCE, then the right one meets a used code`, async () => {
      const { redeem } = await freshCode();
      assertTokenError(await tokenPost(s.port, { ...redeem, code_verifier: pkce().verifier }, { json }), PKCE_FAILED);
      assertTokenError(await tokenPost(s.port, redeem, { json }), INVALID_GRANT);
    });

    // Each faulty redemption uses the code up: the good request afterwards fails too.
    const faults = [
      { name: 'redirect_uri missing', change: { redirect_uri: undefined }, body: INVALID_GRANT },
      { name: 'redirect_uri with a trailing slash', change: (r) => ({ redirect_uri: `${r.redirect_uri}/` }), body: INVALID_GRANT },
      { name: 'client_id missing', change: { client_id: undefined }, body: INVALID_GRANT },
      { name: 'client_id of another client', change: 'other', body: INVALID_GRANT },
      { name: 'code_verifier missing', change: { code_verifier: undefined }, body: PKCE_FAILED },
      { name: 'code_verifier empty', change: { code_verifier: '' }, body: PKCE_FAILED },
      { name: 'the challenge sent as verifier (plain method)', change: 'plain', body: PKCE_FAILED },
    ];
    for (const f of faults) {
      test(`${enc}: ${f.name} -> ${f.body.error_description ?? f.body.error}, and the code is gone`, async () => {
        const { redeem, challenge } = await freshCode();
        let change = f.change;
        if (change === 'other') change = { client_id: (await newClient(s.port)).client_id };
        if (change === 'plain') change = { code_verifier: challenge };
        if (typeof change === 'function') change = change(redeem);
        assertTokenError(await tokenPost(s.port, { ...redeem, ...change }, { json }), f.body);
        assertTokenError(await tokenPost(s.port, redeem, { json }), INVALID_GRANT);
      });
    }
  }

  test('an unknown or missing code gets invalid_grant', async () => {
    const { redeem } = await freshCode();
    assertTokenError(await tokenPost(s.port, { ...redeem, code: 'f'.repeat(48) }), INVALID_GRANT);
    assertTokenError(await tokenPost(s.port, { ...redeem, code: undefined }), INVALID_GRANT);
    assertTokenError(await tokenPost(s.port, { ...redeem, code: '' }), INVALID_GRANT);
    // None of them touched the real code.
    assertTokens(await tokenPost(s.port, redeem));
  });

  test('the verifier is taken as sent: any length and alphabet whose S256 matches', async () => {
    const verifier = 'short é ~ verifier';
    const client = await newClient(s.port);
    const params = authzParams(client, s256(verifier));
    const code = await approve(s.port, params);
    assertTokens(await tokenPost(s.port, {
      grant_type: 'authorization_code', code, client_id: client.client_id, redirect_uri: params.redirect_uri, code_verifier: verifier,
    }));
  });

  test('a scope, a client secret and an Authorization header on the token request are ignored', async () => {
    const { redeem } = await freshCode();
    const r = await tokenPost(s.port, { ...redeem, scope: 'admin', client_secret: 'x' }, {
      headers: { Authorization: `Basic ${Buffer.from('someone:else').toString('base64')}` },
    });
    assertTokens(r, 'mcp');
  });
});

describe('scope and audience of the grant', () => {
  // `authz` and `token` edit the authorization and token requests; the token's scope and
  // where it passes the guard follow.
  const cases = [
    { name: 'no scope: the default', authz: {}, scope: 'mcp', passes: 'here' },
    { name: 'an empty scope: the default', authz: { scope: '' }, scope: 'mcp', passes: 'here' },
    { name: 'no resource anywhere: origin/mcp', authz: {}, passes: 'here' },
    { name: 'resource the origin alone', authz: {}, token: (o) => ({ resource: o }), passes: 'here' },
    { name: 'resource origin/mcp on authorize', authz: (o) => ({ resource: `${o}/mcp` }), passes: 'here' },
    { name: 'an empty resource on authorize', authz: { resource: '' }, passes: 'here' },
    { name: 'an empty resource on token keeps the approved one', authz: (o) => ({ resource: o }), token: { resource: '' }, passes: 'here' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const pick = (v) => (typeof v === 'function' ? v(s.origin) : v ?? {});
      const { tokens } = await grant(s.port, { authz: pick(c.authz), token: pick(c.token) });
      assert.equal(tokens.scope, c.scope ?? 'mcp');
      if (c.passes === 'here') {
        await assertPasses(s.port, tokens.access_token);
        await assertMismatch(s.port, tokens.access_token, viaProxy('other.example'));
      } else if (c.passes === 'other.example') {
        await assertMismatch(s.port, tokens.access_token);
        await assertPasses(s.port, tokens.access_token, viaProxy('other.example'));
      } else {
        await assertMismatch(s.port, tokens.access_token);
      }
    });
  }

  // What a token would carry must be this server's: other values are refused
  // before anything is kept, on the consent page as a 400 text, on the token
  // endpoint as a 400 JSON error.
  const refusals = [
    { name: 'a scope of several words', authz: { scope: 'mcp files' }, error: 'invalid_scope' },
    { name: 'another server on authorize', authz: { resource: 'https://other.example/mcp' }, error: 'invalid_target' },
    { name: 'another server on token', token: { resource: 'https://other.example/mcp' }, error: 'invalid_target' },
    { name: 'another path on token', token: (o) => ({ resource: `${o}/other` }), error: 'invalid_target' },
    // Past the token endpoint's body limit the front refuses it unread (413).
    { name: 'a resource of 4 million characters on refresh', refresh: (o) => ({ resource: `${o}/mcp${'\n'.repeat(4_000_000)}` }), status: 413 },
    { name: 'a resource past 1024 bytes on refresh', refresh: (o) => ({ resource: `${o}/mcp${'x'.repeat(2000)}` }), error: 'invalid_target' },
  ];
  for (const c of refusals) {
    test(`refused: ${c.name}`, async () => {
      const pick = (v) => (typeof v === 'function' ? v(s.origin) : v ?? {});
      if (c.authz) {
        const client = await newClient(s.port);
        const { challenge } = pkce();
        const r = await authorizeGet(s.port, authzParams(client, challenge, pick(c.authz)));
        assert.equal(r.status, 400, r.text);
        assert.match(r.text, new RegExp(c.error));
        return;
      }
      if (c.token) {
        const { redeem } = await freshCode();
        const r = await tokenPost(s.port, { ...redeem, ...pick(c.token) });
        assert.equal(r.status, 400, r.text);
        assert.equal(r.json.error, c.error);
        return;
      }
      const { tokens } = await grant(s.port);
      const r = await refreshPost(s.port, tokens.refresh_token, pick(c.refresh));
      assert.equal(r.status, c.status ?? 400);
      if (c.error) assert.equal(r.json.error, c.error);
      // Nothing changed: the refresh token still works, once.
      assert.equal((await refreshPost(s.port, tokens.refresh_token)).status, 200);
      assert.equal((await refreshPost(s.port, tokens.refresh_token)).status, 400);
    });
  }
});

describe('refresh_token grant', () => {
  for (const [enc, json] of ENCODINGS) {
    test(`${enc}: rotation gives a new pair and the old access token still passes; a used refresh token ends the grant`, async () => {
      const { tokens: first } = await grant(s.port);
      const second = assertTokens(await refreshPost(s.port, first.refresh_token, {}, { json }));
      assert.notEqual(second.access_token, first.access_token);
      assert.notEqual(second.refresh_token, first.refresh_token);
      await assertPasses(s.port, second.access_token);
      await assertPasses(s.port, first.access_token);
      // The chain goes on.
      const third = assertTokens(await refreshPost(s.port, second.refresh_token, {}, { json }));
      // A rotated refresh token presented again is refused, and every token
      // of its grant goes with it.
      assertTokenError(await refreshPost(s.port, first.refresh_token, {}, { json }), INVALID_GRANT);
      await assertUnknown(s.port, third.access_token);
      assertTokenError(await refreshPost(s.port, third.refresh_token, {}, { json }), INVALID_GRANT);
    });
  }

  test('unknown, empty or missing refresh tokens change nothing', async () => {
    const { tokens } = await grant(s.port);
    for (const value of ['0'.repeat(64), '', undefined, tokens.access_token]) {
      assertTokenError(await refreshPost(s.port, value), INVALID_GRANT);
    }
    assertTokens(await refreshPost(s.port, tokens.refresh_token));
  });

  test('the refresh token alone names the grant: another client_id and a scope are ignored', async () => {
    const { tokens } = await grant(s.port);
    const other = await newClient(s.port);
    const r = await refreshPost(s.port, tokens.refresh_token, { client_id: other.client_id, scope: 'admin' });
    assertTokens(r, 'mcp');
  });

  test('a resource on refresh moves the audience, and later refreshes keep it', async () => {
    // The server reached under another name (a new tunnel host) may be named by it.
    const { tokens } = await grant(s.port);
    const moved = assertTokens(await refreshPost(s.port, tokens.refresh_token, { resource: 'https://moved.example/mcp' },
      { headers: viaProxy('moved.example') }));
    await assertMismatch(s.port, moved.access_token);
    await assertPasses(s.port, moved.access_token, viaProxy('moved.example'));

    const kept = assertTokens(await refreshPost(s.port, moved.refresh_token));
    await assertMismatch(s.port, kept.access_token);
    await assertPasses(s.port, kept.access_token, viaProxy('moved.example'));

    const emptyKept = assertTokens(await refreshPost(s.port, kept.refresh_token, { resource: '' }));
    await assertPasses(s.port, emptyKept.access_token, viaProxy('moved.example'));

    const back = assertTokens(await refreshPost(s.port, emptyKept.refresh_token, { resource: `${s.origin}/mcp` }));
    await assertPasses(s.port, back.access_token);
  });
});

describe('unsupported grant types', () => {
  const types = [undefined, '', 'password', 'client_credentials', 'implicit', 'Authorization_code', 'REFRESH_TOKEN', 'authorization_code ', 'urn:ietf:params:oauth:grant-type:device_code'];
  for (const [enc, json] of ENCODINGS) {
    test(`${enc}: ${types.map((t) => JSON.stringify(t ?? null)).join(', ')} -> unsupported_grant_type, the code and refresh token untouched`, async () => {
      const { redeem } = await freshCode();
      const { tokens } = await grant(s.port);
      for (const grant_type of types) {
        const r = await tokenPost(s.port, { ...redeem, refresh_token: tokens.refresh_token, grant_type, username: 'u', password: 'p' }, { json });
        assertTokenError(r, UNSUPPORTED);
      }
      assertTokens(await tokenPost(s.port, redeem, { json }));
      assertTokens(await refreshPost(s.port, tokens.refresh_token, {}, { json }));
    });
  }
});

describe('simultaneous redemption', () => {
  const N = 8;
  const tally = (answers) => ({
    ok: answers.filter((r) => r.status === 200).length,
    refused: answers.filter((r) => r.status === 400 && r.json?.error === 'invalid_grant' && r.json.error_description === undefined).length,
  });

  test(`one code sent ${N} times at once: exactly one token response`, async () => {
    const { redeem } = await freshCode();
    const answers = await Promise.all(Array.from({ length: N }, () => tokenPost(s.port, redeem)));
    assert.deepEqual(tally(answers), { ok: 1, refused: N - 1 });
  });

  test(`one refresh token sent ${N} times at once: exactly one new pair, and the copies end the grant`, async () => {
    const { tokens } = await grant(s.port);
    const answers = await Promise.all(Array.from({ length: N }, () => refreshPost(s.port, tokens.refresh_token)));
    assert.deepEqual(tally(answers), { ok: 1, refused: N - 1 });
    // The server cannot tell a retry from a thief: a rotated token presented
    // again revokes its family, the pair just issued included.
    const winner = answers.find((r) => r.status === 200).json;
    await assertUnknown(s.port, winner.access_token);
    assertTokenError(await refreshPost(s.port, winner.refresh_token), INVALID_GRANT);
  });
});

describe('a fresh process', () => {
  test('knows no client, code, access or refresh token of the one before', async () => {
    const A = await startServer();
    let old;
    let pending;
    try {
      const g = await grant(A.port);
      const { verifier, challenge } = pkce();
      const params = authzParams(g.client, challenge);
      pending = { params, verifier, code: await approve(A.port, params) };
      old = g;
    } finally {
      await A.stop();
    }
    const B = await startServer();
    try {
      const r = await authorizeGet(B.port, authzParams(old.client, pkce().challenge));
      assert.equal(r.status, 400);
      assert.equal(r.text, refusal(UNKNOWN_CLIENT, old.client.redirect_uris[0]));
      await assertUnknown(B.port, old.tokens.access_token);
      assertTokenError(await refreshPost(B.port, old.tokens.refresh_token), INVALID_GRANT);
      assertTokenError(await tokenPost(B.port, {
        grant_type: 'authorization_code', code: pending.code, client_id: old.client.client_id,
        redirect_uri: pending.params.redirect_uri, code_verifier: pending.verifier,
      }), UNKNOWN_CLIENT_TOKEN);
    } finally {
      await B.stop();
    }
  });
});

describe('secrets stay out of the output', () => {
  test('after a whole flow neither stdout nor stderr holds the passphrase, a code or a token', async () => {
    const S = await startServer();
    const secrets = new Map([['passphrase', TOKEN]]);
    try {
      const client = await newClient(S.port, { name: 'Leak Check' });
      const { verifier, challenge } = pkce();
      const params = authzParams(client, challenge, { state: 'state-visible-by-design' });
      const wrong = `${TOKEN}-typo`;
      secrets.set('wrong passphrase', wrong);
      const page = await authorizePost(S.port, { ...params, passphrase: wrong });
      assert.equal(page.status, 401);
      assert.ok(page.text.includes(WRONG_PASSPHRASE));
      const code = await approve(S.port, params);
      secrets.set('code', code);
      const spoiled = await approve(S.port, params);
      secrets.set('spoiled code', spoiled);
      assert.equal((await tokenPost(S.port, { grant_type: 'authorization_code', code: spoiled, client_id: client.client_id, redirect_uri: params.redirect_uri, code_verifier: 'x' })).status, 400);
      secrets.set('verifier', verifier);
      const t1 = assertTokens(await tokenPost(S.port, {
        grant_type: 'authorization_code', code, client_id: client.client_id, redirect_uri: params.redirect_uri, code_verifier: verifier,
      }));
      const t2 = assertTokens(await refreshPost(S.port, t1.refresh_token));
      for (const [k, v] of Object.entries({ 'access 1': t1.access_token, 'refresh 1': t1.refresh_token, 'access 2': t2.access_token, 'refresh 2': t2.refresh_token })) {
        secrets.set(k, v);
      }
      await assertPasses(S.port, t2.access_token);
      await assertPasses(S.port, TOKEN);
      // The replay and the family's revocation are logged too, without a token.
      assertTokenError(await refreshPost(S.port, t1.refresh_token), INVALID_GRANT);
      await assertUnknown(S.port, altered(t1.access_token));
      const r = await authorizePost(S.port, { ...params, redirect_uri: 'http://127.0.0.1:1/x', passphrase: TOKEN });
      assert.equal(r.status, 400);
      // The log did record the flow, so the search below looks at real output.
      await flushLog(S);
      assert.match(S.stdout, /\[oauth\] registered client "Leak Check" \([0-9a-f]{32}\)\n/);
      assert.equal(S.stdout.split('[oauth] approved "Leak Check"\n').length - 1, 2, S.stdout);
    } finally {
      await S.stop();
    }
    for (const [name, value] of secrets) {
      assert.ok(!S.stdout.includes(value), `${name} in stdout`);
      assert.ok(!S.stderr.includes(value), `${name} in stderr`);
    }
  });
});

// Real OAuth clients on the whole road against the real binary: the 1.x SDK,
// the 2.x client (which checks iss) and oauth4webapi.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  Client as ModernClient, IssuerMismatchError, StreamableHTTPClientTransport as ModernTransport, UnauthorizedError as ModernUnauthorizedError,
} from '@modelcontextprotocol/client';
import { auth as sdkAuth, refreshAuthorization, UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { Client as SdkClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as SdkTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { InvalidGrantError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import * as oauth from 'oauth4webapi';

import { startServer, toolText } from './helpers.mjs';
import { assertListsTools, authorizeGet, authzParams, consent, mcpPing, MemoryProvider, tokenPost } from './oauth-helpers.mjs';

const INFO = { name: 'oauth-e2e', version: '0.0.1' };

/** A fetch that records method, path, status and bearer value of every exchange. */
function recordingFetch() {
  const wire = [];
  const fn = async (url, init = {}) => {
    const res = await fetch(url, init);
    const u = new URL(url);
    const authz = new Headers(init.headers).get('authorization');
    wire.push({ step: `${init.method ?? 'GET'} ${u.pathname} ${res.status}`, authz });
    return res;
  };
  return { wire, fn };
}

/** Asserts that `steps` occur in `wire` in this order (other exchanges may lie between). */
function assertRoad(wire, steps) {
  let at = 0;
  for (const step of steps) {
    const i = wire.findIndex((w, j) => j >= at && (step instanceof RegExp ? step.test(w.step) : w.step === step));
    assert.ok(i >= 0, `missing ${step} after position ${at} in:\n${wire.map((w) => w.step).join('\n')}`);
    at = i + 1;
  }
  return wire[at - 1];
}

/** Checks the callback the browser would land on: our redirect URI with code, state and iss. */
function assertCallback(back, provider, origin) {
  assert.equal(`${back.origin}${back.pathname}`, provider.redirectUrl);
  assert.match(back.searchParams.get('code') ?? '', /^[0-9a-f]{48}$/);
  assert.equal(back.searchParams.get('state'), provider.states.at(-1));
  assert.equal(back.searchParams.get('iss'), origin);
}

let s;
before(async () => { s = await startServer({ vars: { MCP_ALLOWED_HOSTS: 'other.example' } }); });
after(() => s?.stop());

const open = [];
after(() => Promise.allSettled(open.map((c) => c.close())));

describe('@modelcontextprotocol/sdk 1.x', () => {
  const provider = new MemoryProvider('http://127.0.0.1:8976/sdk-callback', 'SDK e2e');
  const { wire, fn } = recordingFetch();

  test('the whole road: challenge, discovery, registration, consent, code, token, then tools', async () => {
    const first = new SdkTransport(new URL(s.url), { authProvider: provider, fetch: fn });
    await assert.rejects(new SdkClient(INFO).connect(first), UnauthorizedError);

    const au = provider.authorizationUrl;
    assert.ok(au, 'redirectToAuthorization was not called');
    assert.equal(`${au.origin}${au.pathname}`, `${s.origin}/oauth/authorize`);
    assert.equal(au.searchParams.get('code_challenge_method'), 'S256');
    assert.equal(au.searchParams.get('resource'), s.url);
    const back = await consent(au);
    assertCallback(back, provider, s.origin);
    await first.finishAuth(back.searchParams.get('code'));

    const client = new SdkClient(INFO);
    open.push(client);
    await client.connect(new SdkTransport(new URL(s.url), { authProvider: provider, fetch: fn }));
    assertListsTools((await client.listTools()).tools);
    const info = await client.callTool({ name: 'system_info', arguments: {} });
    assert.notEqual(info.isError, true);
    assert.match(toolText(info), new RegExp(`Allowed root: ${s.root}`));

    const last = assertRoad(wire, [
      'POST /mcp 401',
      /^GET \/\.well-known\/oauth-protected-resource(\/mcp)? 200$/,
      /^GET \/\.well-known\/(oauth-authorization-server|openid-configuration) 200$/,
      'POST /oauth/register 201',
      'POST /oauth/token 200',
      'POST /mcp 200',
    ]);
    assert.equal(last.authz, `Bearer ${provider.tokens().access_token}`);
    assert.equal(provider.clientInformation().token_endpoint_auth_method, 'none');
  });

  test('a refresh rotates the pair; the old refresh token is refused', async () => {
    const old = provider.tokens();
    assert.ok(old?.refresh_token, 'no tokens from the road above');
    assert.equal(await sdkAuth(provider, { serverUrl: new URL(s.url), fetchFn: fn }), 'AUTHORIZED');
    const fresh = provider.tokens();
    assert.notEqual(fresh.access_token, old.access_token);
    assert.notEqual(fresh.refresh_token, old.refresh_token);
    assertRoad(wire, ['POST /oauth/token 200']);

    const client = new SdkClient(INFO);
    open.push(client);
    await client.connect(new SdkTransport(new URL(s.url), { authProvider: provider, fetch: fn }));
    assertListsTools((await client.listTools()).tools);

    const metadata = provider.discoveryState()?.authorizationServerMetadata;
    assert.ok(metadata);
    await assert.rejects(
      refreshAuthorization(s.origin, {
        metadata, clientInformation: provider.clientInformation(), refreshToken: old.refresh_token, resource: new URL(s.url),
      }),
      InvalidGrantError,
    );
  });
});

describe('@modelcontextprotocol/client 2.x', () => {
  async function startRoad(name) {
    const provider = new MemoryProvider(`http://127.0.0.1:8976/${name}`, name);
    const transport = new ModernTransport(new URL(s.url), { authProvider: provider });
    await assert.rejects(new ModernClient(INFO).connect(transport), ModernUnauthorizedError);
    assert.ok(provider.authorizationUrl, 'redirectToAuthorization was not called');
    assert.equal(provider.authorizationUrl.searchParams.get('resource'), s.url);
    const back = await consent(provider.authorizationUrl);
    assertCallback(back, provider, s.origin);
    return { provider, transport, back };
  }

  test('the whole road succeeds with iss checked', async () => {
    const { provider, transport, back } = await startRoad('modern-road');
    await transport.finishAuth(back.searchParams);
    const client = new ModernClient(INFO);
    open.push(client);
    await client.connect(new ModernTransport(new URL(s.url), { authProvider: provider }));
    assertListsTools((await client.listTools()).tools);
    const r = await client.callTool({ name: 'todo_read', arguments: {} });
    assert.notEqual(r.isError, true);
  });

  test('a tampered or missing iss is refused and the code is never redeemed', async () => {
    const { provider, transport, back } = await startRoad('modern-mixup');
    const tampered = new URLSearchParams(back.searchParams);
    tampered.set('iss', 'https://attacker.example');
    await assert.rejects(transport.finishAuth(tampered), IssuerMismatchError);
    const missing = new URLSearchParams(back.searchParams);
    missing.delete('iss');
    await assert.rejects(transport.finishAuth(missing), IssuerMismatchError);
    assert.equal(provider.tokens(), undefined);
    // The code is still unused: the client stopped before the token endpoint.
    const r = await tokenPost(s.port, {
      grant_type: 'authorization_code', code: back.searchParams.get('code'), client_id: provider.clientInformation().client_id,
      redirect_uri: provider.redirectUrl, code_verifier: provider.codeVerifier(),
    });
    assert.equal(r.status, 200, r.text);
  });
});

describe('oauth4webapi', () => {
  const insecure = { [oauth.allowInsecureRequests]: true };
  const redirectUri = 'http://127.0.0.1:8976/o4w';
  let as;
  let client;

  test('discovery with issuer validation, both well-known forms', async () => {
    const issuer = new URL(s.origin);
    for (const algorithm of ['oauth2', 'oidc']) {
      const res = await oauth.discoveryRequest(issuer, { ...insecure, algorithm });
      as = await oauth.processDiscoveryResponse(issuer, res);
      assert.equal(as.issuer, s.origin);
      assert.equal(as.authorization_response_iss_parameter_supported, true);
    }
    // A document fetched for another issuer does not validate.
    const elsewhere = await oauth.discoveryRequest(issuer, { ...insecure, headers: { 'x-forwarded-host': 'other.example' } });
    await assert.rejects(oauth.processDiscoveryResponse(issuer, elsewhere), /issuer/i);
  });

  test('registration', async () => {
    const res = await oauth.dynamicClientRegistrationRequest(
      as, { redirect_uris: [redirectUri], client_name: 'oauth4webapi e2e', token_endpoint_auth_method: 'none' }, insecure,
    );
    client = await oauth.processDynamicClientRegistrationResponse(res);
    assert.match(client.client_id, /^[0-9a-f]{32}$/);
    assert.equal(client.client_secret, undefined);
  });

  async function authorize(extra = {}) {
    const verifier = oauth.generateRandomCodeVerifier();
    const state = oauth.generateRandomState();
    const url = new URL(as.authorization_endpoint);
    const params = authzParams({ client_id: client.client_id, redirect_uris: [redirectUri] }, await oauth.calculatePKCECodeChallenge(verifier), { state, resource: s.url, ...extra });
    for (const [k, v] of Object.entries(params)) url.searchParams.set(k, v);
    return { url, verifier, state };
  }

  test('the code grant with resource, then refresh, then reuse of the rotated refresh token', async () => {
    const { url, verifier, state } = await authorize();
    const back = await consent(url);
    assert.throws(() => oauth.validateAuthResponse(as, client, back, 'another-state'));
    const params = oauth.validateAuthResponse(as, client, back, state);

    const codeRes = await oauth.authorizationCodeGrantRequest(as, client, oauth.None(), params, redirectUri, verifier, {
      ...insecure, additionalParameters: { resource: s.url },
    });
    const first = await oauth.processAuthorizationCodeResponse(as, client, codeRes);
    assert.equal(first.expires_in, 3600);
    assert.equal((await mcpPing(s.port, first.access_token)).status, 200);

    const refresh = (rt) => oauth.refreshTokenGrantRequest(as, client, oauth.None(), rt, { ...insecure, additionalParameters: { resource: s.url } });
    const second = await oauth.processRefreshTokenResponse(as, client, await refresh(first.refresh_token));
    assert.notEqual(second.refresh_token, first.refresh_token);
    assert.equal((await mcpPing(s.port, second.access_token)).status, 200);

    await assert.rejects(oauth.processRefreshTokenResponse(as, client, await refresh(first.refresh_token)), (e) => {
      assert.ok(e instanceof oauth.ResponseBodyError, String(e));
      assert.equal(e.status, 400);
      assert.equal(e.error, 'invalid_grant');
      return true;
    });
  });

  test('a faulty request stays on the gate: a 400 naming the error, no redirect back to the client', async () => {
    const { url } = await authorize({ code_challenge_method: 'plain' });
    const r = await authorizeGet(s.port, Object.fromEntries(url.searchParams));
    assert.equal(r.status, 400, r.text);
    assert.equal(r.headers.location, undefined);
    assert.ok(r.text.startsWith('Authorization error: invalid_request '), r.text);
    assert.ok(r.text.includes(redirectUri), r.text);
  });
});

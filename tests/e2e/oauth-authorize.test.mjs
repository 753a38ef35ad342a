// The authorization endpoint: request checks, the consent page, the redirect
// back to the client, and the process-wide passphrase lock.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { request, startServer, TOKEN } from './helpers.mjs';
import {
  approve, AUTHZ_FIELDS, authorizeGet, authorizePost, authzParams, BAD_REDIRECT, flushLog, hiddenFields, inputs, JSON_CT,
  LOCK_LINE, location, lockText, newClient, pkce, REDIRECT, refusal, submitPage, UNKNOWN_CLIENT, untilOutput, WRONG_PASSPHRASE,
} from './oauth-helpers.mjs';

// Where the consent page says the code goes for REDIRECT: its scheme is not https, so it is named.
const REDIRECT_HOST = new URL(REDIRECT).origin;

const escapeHtml = (v) =>
  v.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');

/** What a WHATWG client expects: the redirect URI with each parameter set in turn. */
function expectedRedirect(redirectUri, params) {
  const u = new URL(redirectUri);
  for (const [k, v] of params) u.searchParams.set(k, v);
  return u.href;
}

function assertFatal(r, text, redirectUri) {
  assert.equal(r.status, 400, r.text);
  assert.match(r.headers['content-type'] ?? '', /^text\/plain/);
  assert.match(r.headers['content-type'] ?? '', /charset=utf-8/i);
  assert.equal(r.text, refusal(text, redirectUri));
  assert.equal(r.headers.location, undefined);
}

// Why each OAuth error is refused, as the 400 text says it.
const WHY = {
  unsupported_response_type: 'response_type must be "code"',
  invalid_request: 'PKCE is required: code_challenge with code_challenge_method S256',
};

/** A faulty request with a registered redirect URI: a 400 text naming the error and the URI, never a redirect. */
function assertRefused(r, error, redirectUri) {
  assertFatal(r, `Authorization error: ${error} (${WHY[error]})`, redirectUri);
  assert.match(r.headers['content-type'] ?? '', /^text\/plain;.*charset=utf-8/i);
}

function assertPage(r, status) {
  assert.equal(r.status, status, r.text);
  assert.match(r.headers['content-type'] ?? '', /^text\/html/);
  assert.match(r.headers['content-type'] ?? '', /charset=utf-8/i);
  assert.equal(r.headers.location, undefined);
}

let s;
before(async () => { s = await startServer(); });
after(() => s?.stop());

describe('authorization request checks', () => {
  let client;
  let challenge;
  before(async () => {
    client = await newClient(s.port, { name: 'checks' });
    await newClient(s.port, { name: 'neighbour', redirects: ['http://127.0.0.1:8976/neighbour'] });
    ({ challenge } = pkce());
  });

  // `change` edits the good parameters; `fatal` is the plain-text answer, `error` the OAuth error named
  // by the 400 text. None of them is redirected, whatever the passphrase.
  const cases = [
    { name: 'client_id missing', change: { client_id: undefined }, fatal: UNKNOWN_CLIENT },
    { name: 'client_id unknown', change: { client_id: '0123456789abcdef0123456789abcdef' }, fatal: UNKNOWN_CLIENT },
    { name: 'client_id unknown and response_type token', change: { client_id: 'f'.repeat(32), response_type: 'token' }, fatal: UNKNOWN_CLIENT },
    { name: 'redirect_uri missing', change: { redirect_uri: undefined }, fatal: BAD_REDIRECT },
    { name: 'redirect_uri empty', change: { redirect_uri: '' }, fatal: BAD_REDIRECT },
    { name: 'redirect_uri with a trailing slash', change: { redirect_uri: `${REDIRECT}/` }, fatal: BAD_REDIRECT },
    { name: 'redirect_uri in another letter case', change: { redirect_uri: REDIRECT.replace('callback', 'Callback') }, fatal: BAD_REDIRECT },
    { name: 'redirect_uri with an extra query parameter', change: { redirect_uri: `${REDIRECT}?x=1` }, fatal: BAD_REDIRECT },
    { name: "another client's redirect_uri", change: { redirect_uri: 'http://127.0.0.1:8976/neighbour' }, fatal: BAD_REDIRECT },
    { name: 'unregistered redirect_uri and response_type token', change: { redirect_uri: 'http://127.0.0.1:1/evil', response_type: 'token' }, fatal: BAD_REDIRECT },
    { name: 'response_type token', change: { response_type: 'token' }, error: 'unsupported_response_type' },
    { name: 'response_type missing', change: { response_type: undefined }, error: 'unsupported_response_type' },
    { name: 'response_type "code token"', change: { response_type: 'code token' }, error: 'unsupported_response_type' },
    { name: 'response_type token without PKCE', change: { response_type: 'token', code_challenge: undefined, code_challenge_method: undefined }, error: 'unsupported_response_type' },
    { name: 'code_challenge_method missing', change: { code_challenge_method: undefined }, error: 'invalid_request' },
    { name: 'code_challenge_method plain', change: { code_challenge_method: 'plain' }, error: 'invalid_request' },
    { name: 'code_challenge_method s256 in lower case', change: { code_challenge_method: 's256' }, error: 'invalid_request' },
    { name: 'code_challenge missing', change: { code_challenge: undefined }, error: 'invalid_request' },
    { name: 'code_challenge empty', change: { code_challenge: '' }, error: 'invalid_request' },
    { name: 'PKCE missing, state empty', change: { code_challenge: undefined, code_challenge_method: undefined, state: '' }, error: 'invalid_request' },
    { name: 'PKCE missing, state absent', change: { code_challenge: undefined, code_challenge_method: undefined, state: undefined }, error: 'invalid_request' },
    { name: 'PKCE plain, state with spaces and non-ASCII', change: { code_challenge_method: 'plain', state: 'a b&c=d/é' }, error: 'invalid_request' },
  ];

  for (const method of ['GET', 'POST']) {
    for (const c of cases) {
      test(`${method}: ${c.name} -> 400 ${c.fatal ? 'text' : c.error}, no redirect`, async () => {
        const params = authzParams(client, challenge, c.change);
        // The right passphrase must not rescue a faulty request.
        const r = method === 'GET' ? await authorizeGet(s.port, params) : await authorizePost(s.port, { ...params, passphrase: TOKEN });
        if (c.fatal) return assertFatal(r, c.fatal, params.redirect_uri);
        assertRefused(r, c.error, params.redirect_uri);
      });
    }
  }

  test('the 400 text shows a redirect URI with control characters escaped', async () => {
    const odd = 'http://127.0.0.1:8976/cb?a=1\r\nSet-Cookie: x=1';
    const c = await newClient(s.port, { name: 'odd', redirects: [odd] });
    const r = await authorizeGet(s.port, authzParams(c, challenge, { redirect_uri: odd, response_type: 'token' }));
    assertRefused(r, 'unsupported_response_type', 'http://127.0.0.1:8976/cb?a=1\\r\\nSet-Cookie: x=1');
  });

  test('the request put right is approved with the unchanged redirect', async () => {
    const params = authzParams(client, challenge, { state: 'fixed' });
    const r = await authorizePost(s.port, { ...params, passphrase: TOKEN });
    const code = /[?&]code=([0-9a-f]{48})&/.exec(r.headers.location ?? '')?.[1];
    assert.ok(code, r.headers.location);
    assert.equal(r.headers.location, expectedRedirect(REDIRECT, [['code', code], ['state', 'fixed'], ['iss', s.origin]]));
  });
});

describe('redirect back to the client', () => {
  // Registered URIs of many shapes; Location must be exactly what a WHATWG URL gives.
  const URIS = [
    REDIRECT,
    'http://localhost:43110/cb?tenant=a%20b&x=1',
    'http://127.0.0.1:8976/cb?state=old&code=stale&state=older',
    'http://127.0.0.1:8976/cb?',
    'http://127.0.0.1:8976/cb#section',
    'http://[::1]:8976/cb',
    'HTTP://127.0.0.1:80/a/./b/../cb',
    'http://127.0.0.1:8976/café cb',
    'http://BÜCHER.example/cb',
    'com.example.app:/oauth2redirect',
    'myapp://callback/path?x=%7E&y=caf%C3%A9',
    'urn:ietf:wg:oauth:2.0:oob',
  ];
  const STATES = [undefined, '', 'plain-state', 'a b+c&d=e/é ☃ "<>#%'];
  // Registration takes at most ten redirect URIs: one client per shape.
  const owners = new Map();
  let client;
  before(async () => {
    for (const uri of URIS) owners.set(uri, await newClient(s.port, { name: 'shapes', redirects: [uri] }));
    client = owners.get(REDIRECT);
  });

  for (const uri of URIS) {
    test(`approval redirect on ${uri}, and no error redirect`, async () => {
      const client = owners.get(uri);
      const { challenge } = pkce();
      for (const state of STATES) {
        const params = authzParams(client, challenge, { redirect_uri: uri, state });
        const r = await authorizePost(s.port, { ...params, passphrase: TOKEN });
        assert.equal(r.status, 302, r.text);
        const code = /[?&]code=([0-9a-f]{48})(?:[&#]|$)/.exec(r.headers.location)?.[1];
        assert.ok(code, r.headers.location);
        const wanted = [['code', code], ...(state ? [['state', state]] : []), ['iss', s.origin]];
        assert.equal(r.headers.location, expectedRedirect(uri, wanted), `state ${JSON.stringify(state)}`);
      }
      const err = await authorizeGet(s.port, authzParams(client, challenge, { redirect_uri: uri, response_type: 'token', state: 'x y' }));
      assertRefused(err, 'unsupported_response_type', uri);
    });
  }

  test('iss equals the issuer of the authorization server metadata', async () => {
    const meta = await request(s.port, { method: 'GET', path: '/.well-known/oauth-authorization-server' });
    const u = location(await authorizePost(s.port, { ...authzParams(client, pkce().challenge), passphrase: TOKEN }));
    assert.equal(u.searchParams.get('iss'), meta.json.issuer);
  });

  test('each approval draws a new code', async () => {
    const params = authzParams(client, pkce().challenge);
    const codes = new Set();
    for (let i = 0; i < 5; i++) codes.add(await approve(s.port, params));
    assert.equal(codes.size, 5);
  });

  test('a JSON body is read like the form', async () => {
    const params = authzParams(client, pkce().challenge, { state: 'json state' });
    const r = await request(s.port, { path: '/oauth/authorize', headers: JSON_CT, body: { ...params, passphrase: TOKEN } });
    const u = location(r);
    assert.match(u.searchParams.get('code'), /^[0-9a-f]{48}$/);
    assert.equal(u.searchParams.get('state'), 'json state');
  });

  test('a registered redirect URI that does not parse ends in 500, never a redirect', async () => {
    const broken = await newClient(s.port, { name: 'broken', redirects: ['not a url'] });
    const params = authzParams(broken, pkce().challenge);
    // Nothing has to be redirected yet: the page is shown.
    assertPage(await authorizeGet(s.port, params), 200);
    assertRefused(await authorizeGet(s.port, { ...params, response_type: 'token' }), 'unsupported_response_type', 'not a url');
    const r = await authorizePost(s.port, { ...params, passphrase: TOKEN });
    assert.equal(r.status, 500, r.text);
    assert.equal(r.headers.location, undefined);
  });
});

describe('consent page', () => {
  const NAME = `<img src=x onerror="alert('&')"> Tom & Jerry's "agent"`;
  let client;
  let challenge;
  before(async () => {
    client = await newClient(s.port, { name: NAME });
    ({ challenge } = pkce());
  });

  test('one self-contained English HTML5 document with the texts, the form and the password field', async () => {
    const r = await authorizeGet(s.port, authzParams(client, challenge));
    assertPage(r, 200);
    const html = r.text;
    assert.match(html, /^\s*<!doctype html>/i);
    assert.match(html, /<html[^>]*\blang=["']?en["'\s>]/i);
    assert.match(html, /<meta[^>]*charset=["']?utf-8/i);
    assert.match(html, /<meta[^>]*name=["']?viewport/i);
    assert.match(html, /<title>\s*Authorize brisklet\s*<\/title>/);
    for (const text of [
      'Authorize access to this machine',
      'is asking to connect to',
      'Approving grants it shell access, and the ability to read, write and delete files, as your user.',
      "Passphrase (shown in the installer's completion dialog, by the &quot;Tolvik Passphrase&quot; desktop launcher, "
        + 'or by <code>sudo /opt/sandbox/bin/tolvik-passphrase</code>)',
      `The name is the client's own claim, not checked by this server. Approving sends the access code to <strong>${REDIRECT_HOST}</strong>.`,
      escapeHtml(s.origin),
    ]) assert.ok(html.includes(text), `missing: ${text}`);
    assert.ok(!html.includes(WRONG_PASSPHRASE));
    assert.ok(!html.includes('start.sh'));
    // No script and nothing fetched from elsewhere (text such as the client name aside).
    for (const [tag] of html.matchAll(/<[a-z][^>]*>/gi)) {
      assert.doesNotMatch(tag, /^<(script|link|img|iframe|object|embed|frame)\b|\s(src|href|srcset)\s*=/i, tag);
    }
    for (const [, css] of html.matchAll(/<style\b[^>]*>([\s\S]*?)<\/style>/gi)) assert.doesNotMatch(css, /@import|url\(/i);

    const forms = [...html.matchAll(/<form\b([^>]*)>/gi)];
    assert.equal(forms.length, 1);
    assert.match(forms[0][1], /\baction=["']?\/oauth\/authorize["'\s>]/);
    assert.match(forms[0][1], /\bmethod=["']?post\b/i);

    const all = inputs(html);
    assert.deepEqual(hiddenFields(html).map(([n]) => n), AUTHZ_FIELDS);
    const visible = all.filter((a) => (a.type ?? '').toLowerCase() !== 'hidden');
    const password = visible.find((a) => a.name === 'passphrase');
    assert.ok(password, 'no passphrase field');
    assert.equal(password.type, 'password');
    assert.ok('required' in password, 'passphrase field not required');
    assert.ok('autofocus' in password, 'passphrase field not focused');
    assert.equal(password.autocomplete, 'off');
    const submit = /<button\b[^>]*>\s*Approve\s*<\/button>/i.test(html) || visible.some((a) => a.type === 'submit' && a.value === 'Approve');
    assert.ok(submit, 'no Approve button');
  });

  test('the client name is shown as literal text', async () => {
    const html = (await authorizeGet(s.port, authzParams(client, challenge))).text;
    assert.ok(html.includes(escapeHtml(NAME)), 'escaped name missing');
    assert.ok(!html.includes('<img'), 'markup from the client name reached the page');
  });

  // `query` edits the good parameters; `fields` are the expected hidden values for state, scope, resource.
  const defaults = [
    { name: 'state, scope and resource given', query: (o) => ({ state: 'abc', scope: 'mcp', resource: `${o}/mcp` }), fields: (o) => ['abc', 'mcp', `${o}/mcp`] },
    { name: 'state, scope and resource absent', query: { state: undefined }, fields: ['', 'mcp', ''] },
    { name: 'state, scope and resource empty', query: { state: '', scope: '', resource: '' }, fields: ['', '', ''] },
    { name: 'markup and quotes in the values', query: { state: `"><script>x</script>&'"` }, fields: [`"><script>x</script>&'"`, 'mcp', ''] },
    { name: 'parameters the gate does not know', query: { prompt: 'consent', nonce: 'n' }, fields: ['st-1', 'mcp', ''] },
  ];
  for (const d of defaults) {
    test(`hidden fields: ${d.name}`, async () => {
      const pick = (v) => (typeof v === 'function' ? v(s.origin) : v);
      const html = (await authorizeGet(s.port, authzParams(client, challenge, pick(d.query)))).text;
      const [state, scope, resource] = pick(d.fields);
      assert.deepEqual(hiddenFields(html), [
        ['client_id', client.client_id],
        ['redirect_uri', REDIRECT],
        ['response_type', 'code'],
        ['code_challenge', challenge],
        ['code_challenge_method', 'S256'],
        ['state', state],
        ['scope', scope],
        ['resource', resource],
      ]);
      assert.ok(!html.includes('<script>'), 'unescaped markup');
    });
  }

  test('the page shown again after a POST without state, scope and resource carries their defaults', async () => {
    const r = await authorizePost(s.port, { ...authzParams(client, challenge, { state: undefined }), passphrase: 'nope' });
    assertPage(r, 401);
    assert.deepEqual(hiddenFields(r.text).slice(5), [['state', ''], ['scope', 'mcp'], ['resource', '']]);
  });

  test('a wrong passphrase shows the same page again with the error, without echoing what was typed', async () => {
    const params = authzParams(client, challenge, { state: 'keep me', scope: '' });
    const first = (await authorizeGet(s.port, params)).text;
    const typed = 'typed-secret-4411';
    const r = await submitPage(s.port, first, typed);
    assertPage(r, 401);
    assert.ok(r.text.includes(WRONG_PASSPHRASE));
    assert.ok(!r.text.includes(typed), 'typed passphrase echoed');
    assert.deepEqual(hiddenFields(r.text), hiddenFields(first));
    assert.ok(r.text.includes(escapeHtml(NAME)));
    // The page shown again is accepted with the right passphrase.
    const ok = location(await submitPage(s.port, r.text, TOKEN));
    assert.equal(ok.searchParams.get('state'), 'keep me');
  });
});

describe('passphrase lock', () => {
  const wrongs = ['', undefined, TOKEN.toUpperCase(), `${TOKEN} `, TOKEN.slice(0, -1)];

  describe('five wrong passphrases lock the page', () => {
    let L;
    let client;
    let params;
    before(async () => {
      L = await startServer();
      client = await newClient(L.port, { name: 'locker' });
      params = authzParams(client, pkce().challenge);
    });
    after(() => L?.stop());

    test('five 401 pages, the lock line after the fifth only; at once a sixth gets 429 even with the right passphrase', async () => {
      for (const [i, passphrase] of wrongs.entries()) {
        const r = await authorizePost(L.port, { ...params, passphrase });
        assertPage(r, 401);
        assert.ok(r.text.includes(WRONG_PASSPHRASE), `attempt ${i + 1}`);
        if (i < 4) {
          await flushLog(L);
          assert.ok(!L.stdout.includes(LOCK_LINE), `lock line after attempt ${i + 1}`);
        }
      }
      const sixth = await authorizePost(L.port, { ...params, passphrase: TOKEN });
      assertPage(sixth, 429);
      assert.ok(sixth.text.includes(lockText(60)), sixth.text);
      assert.ok(!sixth.text.includes(WRONG_PASSPHRASE));
      assert.deepEqual(hiddenFields(sixth.text), hiddenFields((await authorizeGet(L.port, params)).text));
      // One lock line, and the refused sixth attempt logged nothing after it.
      const marker = await flushLog(L);
      assert.ok(L.stdout.endsWith(LOCK_LINE + marker), L.stdout);
      assert.equal(L.stdout.split(LOCK_LINE).length - 1, 1);
    });

    test('while locked: the page is shown, faulty requests are answered as always', async () => {
      assertPage(await authorizeGet(L.port, params), 200);
      assertFatal(await authorizePost(L.port, { ...params, client_id: 'a'.repeat(32), passphrase: TOKEN }), UNKNOWN_CLIENT, REDIRECT);
      assertFatal(await authorizePost(L.port, { ...params, redirect_uri: `${REDIRECT}/`, passphrase: TOKEN }), BAD_REDIRECT, `${REDIRECT}/`);
      assertRefused(await authorizePost(L.port, { ...params, response_type: 'token', passphrase: TOKEN }), 'unsupported_response_type', REDIRECT);
      const again = await authorizePost(L.port, { ...params, passphrase: TOKEN });
      assertPage(again, 429);
      const left = Number(/Too many failed attempts\. Try again in (\d+)s\./.exec(again.text)?.[1]);
      assert.ok(left >= 1 && left <= 60, again.text);
    });
  });

  test('four wrong, one right and four wrong do not lock; faulty requests count no failure', async () => {
    const L = await startServer();
    try {
      const client = await newClient(L.port, { name: 'careful' });
      const params = authzParams(client, pkce().challenge);
      let page = (await authorizeGet(L.port, params)).text;
      for (let round = 0; round < 2; round++) {
        for (let i = 0; i < 4; i++) {
          const r = await submitPage(L.port, page, `${TOKEN}-wrong-${i}`);
          assertPage(r, 401);
          page = r.text;
        }
        // Faulty requests with a wrong passphrase are refused before the passphrase is looked at.
        const wrong = `${TOKEN}-wrong-x`;
        assertFatal(await authorizePost(L.port, { ...params, client_id: 'b'.repeat(32), passphrase: wrong }), UNKNOWN_CLIENT, REDIRECT);
        assertFatal(await authorizePost(L.port, { ...params, redirect_uri: `${REDIRECT}/`, passphrase: wrong }), BAD_REDIRECT, `${REDIRECT}/`);
        assertRefused(await authorizePost(L.port, { ...params, response_type: 'token', passphrase: wrong }), 'unsupported_response_type', REDIRECT);
        assertRefused(await authorizePost(L.port, { ...params, code_challenge_method: 'plain', passphrase: wrong }), 'invalid_request', REDIRECT);
        // Typed on the page shown again after the wrong ones.
        location(await submitPage(L.port, page, TOKEN));
      }
      await untilOutput(L, (out) => out.split('[oauth] approved "careful"\n').length === 3, 'two approvals');
      assert.ok(!L.stdout.includes('[oauth] too many'), L.stdout);
    } finally {
      await L.stop();
    }
  });

  test('simultaneous wrong passphrases each count', async () => {
    const L = await startServer();
    try {
      const client = await newClient(L.port, { name: 'crowd' });
      const params = authzParams(client, pkce().challenge);
      const answers = await Promise.all(wrongs.map((passphrase) => authorizePost(L.port, { ...params, passphrase })));
      assert.deepEqual(answers.map((r) => r.status), [401, 401, 401, 401, 401]);
      await untilOutput(L, (out) => out.includes(LOCK_LINE), 'lock line');
      await flushLog(L);
      assert.equal(L.stdout.split(LOCK_LINE).length - 1, 1, L.stdout);
      assertPage(await authorizePost(L.port, { ...params, passphrase: TOKEN }), 429);
    } finally {
      await L.stop();
    }
  });
});

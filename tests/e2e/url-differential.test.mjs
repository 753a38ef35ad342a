// The server's URL module (server/base/url.*) held against Node's URL and
// URLSearchParams on the URLs the OAuth endpoints handle: redirect URIs of
// native and loopback clients, with and without a query or fragment, to
// which `code`, `state` and `iss` are added through the search params. The
// C++ side is reached through the test-only url_probe program.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { mulberry32 } from './helpers.mjs';

const PROBE = process.env.URL_PROBE ??
  path.join(path.dirname(process.env.BRISKLET ?? path.join(process.cwd(), 'build', 'brisklet')), 'url_probe');

const rand = mulberry32(0x0a17c0de);
const below = (n) => Math.floor(rand() * n);
const pick = (list) => list[below(list.length)];

/** Sends one JSON request per line; returns the parsed answers, one per request. */
function probe(requests) {
  assert.ok(existsSync(PROBE), `${PROBE} is missing: build the url_probe target`);
  const input = requests.map((r) => JSON.stringify(r)).join('\n') + '\n';
  const r = spawnSync(PROBE, { input, maxBuffer: 1 << 30 });
  assert.equal(r.status, 0, r.stderr?.toString());
  const answers = r.stdout.toString('utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.equal(answers.length, requests.length);
  for (const a of answers) assert.equal(a.error, undefined, 'the probe rejected a request');
  return answers;
}

function assertNoMismatch(mismatches, what) {
  assert.deepEqual(mismatches.slice(0, 8), [], `${mismatches.length} ${what} differ from Node; first ones shown`);
}

const FIELDS = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search',
  'hash', 'origin'];

/** What Node makes of a request of the probe's URL form. */
function nodeUrl({ url, base, ops }) {
  let u;
  try {
    u = base === undefined ? new URL(url) : new URL(url, base);
  } catch {
    return { ok: false };
  }
  for (const [op, ...args] of ops ?? []) u.searchParams[op](...args);
  const out = { ok: true, entries: [...u.searchParams] };
  for (const f of FIELDS) out[f] = u[f];
  return out;
}

function nodeParams({ params, ops }) {
  const p = new URLSearchParams(params);
  for (const [op, ...args] of ops ?? []) p[op](...args);
  return { string: p.toString(), entries: [...p] };
}

function compare(requests, expectOf) {
  const answers = probe(requests);
  const mismatches = [];
  requests.forEach((req, i) => {
    const want = expectOf(req);
    try {
      assert.deepEqual(answers[i], want);
    } catch {
      mismatches.push({ request: req, probe: answers[i], node: want });
    }
  });
  return mismatches;
}

// ---- the redirect URIs ------------------------------------------------------

const REDIRECT_BASES = [
  // Native apps: private-use schemes, with and without an authority.
  'com.example.app:/callback',
  'com.example.app:/oauth2redirect/example-provider',
  'com.example.app:callback',
  'myapp://cb',
  'myapp://callback/path',
  'myapp:///cb',
  'my-app+dev.v2://cb/',
  'vscode://publisher.extension/auth-complete',
  // Loopback redirects, on ports a desktop client picks.
  'http://127.0.0.1:6274/oauth/callback',
  'http://127.0.0.1/callback',
  'http://localhost:33418',
  'http://localhost:33418/',
  'http://[::1]:8080/cb',
  'http://[0:0:0:0:0:0:0:1]:49152/oauth/callback',
  'HTTP://LocalHost:80/Callback',
  'https://localhost:443/cb',
  'http://127.1:6274/cb',
  'http://0x7f.0.0.1:6274/cb',
  // Web clients.
  'https://app.example.com/oauth/callback',
  'https://user:pa%20ss@app.example.com:8443/a/./b/../callback',
  'https://app.example.com/path%20with%20spaces/cb',
  'https://app.example.com\\cb\\..\\callback',
];

const QUERIES = ['', '?', '?foo=bar', '?a=1&b=2', '?x=%20y+z', '?empty', '?a=&=b&&c', '?code=stale&state=old',
  '?q=caf%C3%A9', '?redirect=https%3A%2F%2Fother.example%2F', '?x=a b', "?it's=1"];
const FRAGMENTS = ['', '#', '#frag', '#a b', '#/route?x=1', '#%F0%9F%8E%89'];

// Pieces that exercise the form encoding: the separators, '+', '%', stray
// escapes, white space, non-ASCII and emoji (including a ZWJ sequence).
const VALUE_PIECES = ['a', 'Z', '0', '9', '-', '_', '.', '~', '*', ' ', '  ', '&', '=', '+', '%', '%20', '%2', '%zz',
  '#', '?', '/', ':', '@', '!', "'", '(', ')', '$', ',', ';', '[', ']', '\\', '"', '<', '>', '`', '^', '{', '}', '|',
  '\t', '\n', '\u00a0', 'é', 'ß', 'ü', '中文', 'Ω', '\u200d', '🎉', '👩‍💻', '🇳🇴', 'x'.repeat(40)];

function randomValue(maxPieces = 6) {
  const n = below(maxPieces + 1);
  let s = '';
  for (let i = 0; i < n; i++) s += pick(VALUE_PIECES);
  return s;
}

const STATES = ['', ' ', 'abc', 'a b', 'a&b=c', '1+1=2', '100%', '%41', 'état', '🔐state', 'x=&y=', '&&&', '+'];
const ISSUERS = ['https://auth.example.com', 'https://auth.example.com/tenant/a b', 'http://127.0.0.1:6274'];

function redirectRequests(count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const url = pick(REDIRECT_BASES) + pick(QUERIES) + pick(FRAGMENTS);
    const ops = [];
    const adder = rand() < 0.8 ? 'append' : 'set';
    ops.push([adder, 'code', randomValue()]);
    ops.push([adder, 'state', rand() < 0.5 ? pick(STATES) : randomValue()]);
    if (rand() < 0.7) ops.push([adder, 'iss', pick(ISSUERS)]);
    if (rand() < 0.15) ops.push(['delete', pick(['code', 'state', 'foo', 'a', 'nothing'])]);
    if (rand() < 0.1) ops.push(['sort']);
    out.push({ url, ops });
  }
  return out;
}

test('redirect URIs with code, state and iss added match Node', () => {
  assertNoMismatch(compare(redirectRequests(3000), nodeUrl), 'redirect URLs');
});

test('every redirect base with every query and fragment parses as in Node', () => {
  const requests = [];
  for (const b of REDIRECT_BASES)
    for (const q of QUERIES)
      for (const f of FRAGMENTS) requests.push({ url: b + q + f });
  assertNoMismatch(compare(requests, nodeUrl), 'parsed URLs');
});

test('the fixed OAuth shapes come out as expected', () => {
  // A few spelled out, so a shared mistake of both sides still shows.
  const cases = [
    ['com.example.app:/callback', [['append', 'code', 'a b'], ['append', 'state', '']],
      'com.example.app:/callback?code=a+b&state='],
    ['myapp://cb#x', [['append', 'code', '&='], ['append', 'state', 'é🎉']],
      'myapp://cb?code=%26%3D&state=%C3%A9%F0%9F%8E%89#x'],
    ['http://localhost:80/cb?x=a%20b', [['append', 'code', '1']], 'http://localhost/cb?x=a+b&code=1'],
    ['http://127.0.0.1:6274/oauth/callback?', [['set', 'iss', 'https://auth.example.com']],
      'http://127.0.0.1:6274/oauth/callback?iss=https%3A%2F%2Fauth.example.com'],
    ['https://a.example/?only=1', [['delete', 'only']], 'https://a.example/'],
  ];
  const answers = probe(cases.map(([url, ops]) => ({ url, ops })));
  cases.forEach(([url, ops, href], i) => {
    assert.equal(answers[i].href, href, url);
    assert.equal(nodeUrl({ url, ops }).href, href, `Node disagrees with the spelled-out ${url}`);
  });
});

// ---- URLs of other shapes -----------------------------------------------------

const SCHEMES = ['http', 'https', 'ws', 'wss', 'ftp', 'file', 'myapp', 'com.example.app', 'urn', 'data', 'a+b-c.d'];
const HOSTS = ['example.com', 'EXAMPLE.com', 'localhost', '127.0.0.1', '127.1', '0x7F000001', '0177.0.0.1',
  '4294967295', '4294967296', '1.2.3.4.5', '[::1]', '[1:0:0:0:0:0:0:1]', '[::ffff:192.168.0.1]', '[1::2::3]',
  '', 'exa mple', 'a%2Eb', 'xn--nxasmm1c', 'ex@mple', 'a..b', 'foo.', '-x-', 'x_y'];
// '^' is left out: see the test on where Node lags the Standard.
const SEGMENTS = ['a', '', '.', '..', '%2e', '%2E%2e', '.%2E', 'C:', 'c|', 'a b', '%41', '%', '?', '"', '{}', '`',
  'é', '\\', 'x;y', '@', ':'];

// The Node releases this suite runs on depart from the URL Standard in two
// more path rules; such inputs are checked against the Standard in the test
// below instead:
//   - a non-special URL whose path ends in a double-dot segment keeps an
//     empty last segment ("myapp://h/a/.." is "myapp://h/"); Node drops it;
//   - in a file: URL only a first segment of exactly a letter and ':' or '|'
//     is a drive letter that ".." cannot remove; Node also protects longer
//     ones such as "a:b".
const DOUBLE_DOT = /^(\.|%2e)(\.|%2e)$/i;
const SPECIAL = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:']);
function nodeLags({ url, base }) {
  let u;
  try {
    u = base === undefined ? new URL(url) : new URL(url, base);
  } catch {
    return false;
  }
  // The input as the parser sees it: trimmed, without tabs and newlines.
  const cleaned = url.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
  const ref = cleaned.split(/[?#]/)[0];
  if (u.protocol === 'file:') {
    const segments = ref.split(/[/\\]/);
    const drive = segments.findIndex((seg) => /^[a-z][:|]./i.test(seg));
    return drive >= 0 && segments.slice(drive + 1).some((seg) => DOUBLE_DOT.test(seg));
  }
  if (SPECIAL.has(u.protocol)) return false;
  return DOUBLE_DOT.test(ref.split('/').pop());
}

function randomUrl() {
  const scheme = pick(SCHEMES);
  let s = scheme + ':';
  const form = below(4);
  if (form < 3) {
    s += pick(['//', '//', '/', '///', '\\\\']);
    if (rand() < 0.2) s += pick(['user', 'u:p', 'u%40x:p@q', ':']) + '@';
    s += pick(HOSTS);
    if (rand() < 0.3) s += ':' + pick(['80', '443', '21', '8080', '', '65535', '65536', '0', '00080', 'x']);
  }
  const depth = below(5);
  for (let i = 0; i < depth; i++) s += pick(['/', '/', '\\']) + pick(SEGMENTS);
  if (rand() < 0.3) s += '?' + randomValue(3);
  if (rand() < 0.3) s += '#' + randomValue(3);
  if (rand() < 0.1) s = pick([' ', '\t', '\u0001']) + s + pick([' ', '\n', '']);
  return s;
}

test('URLs of assorted shapes parse and serialise as in Node', () => {
  const requests = [];
  while (requests.length < 4000) {
    const req = { url: randomUrl() };
    if (!nodeLags(req)) requests.push(req);
  }
  assertNoMismatch(compare(requests, nodeUrl), 'URLs');
});

test('relative references against a base resolve as in Node', () => {
  const bases = ['http://example.com/a/b/c?q#f', 'file:///C:/dir/file', 'myapp://cb/x/y', 'com.example.app:/cb/z'];
  const refs = ['', '.', '..', '../..', 'd', './d', '../d', '/d', '//h/d', '?q2', '#f2', 'g;x?y#s', 'C|/x', '\\d',
    'https:d', 'myapp:d', '%2e%2e/d', '/..//x'];
  const requests = [];
  for (const base of bases)
    for (const url of refs) if (!nodeLags({ url, base })) requests.push({ url, base });
  assertNoMismatch(compare(requests, nodeUrl), 'resolved URLs');
});

test('where Node lags the URL Standard, the Standard is followed', () => {
  // Checked against the Standard's results (and the WPT data), not Node.
  const cases = [
    // '^' joined the path percent-encode set.
    [{ url: 'https://h/a^b' }, 'href', 'https://h/a%5Eb'],
    [{ url: 'myapp://h/^' }, 'href', 'myapp://h/%5E'],
    // A path ending in a double-dot segment keeps an empty last segment.
    [{ url: 'myapp://h/a/..' }, 'href', 'myapp://h/'],
    [{ url: 'urn:/%2E%2e?' }, 'href', 'urn:/?'],
    [{ url: '../..', base: 'myapp://cb/x/y' }, 'href', 'myapp://cb/'],
    [{ url: ' myapp:/%2E%2e\n' }, 'href', 'myapp:/'],
    [{ url: 'file:///a:b/../y' }, 'href', 'file:///y'],
    [{ url: 'file:///u:p@localhost/..\\/`' }, 'href', 'file:////%60'],
    // Text that is not percent-encoded is UTF-8 encoded before bytes are
    // percent-decoded, also next to a stray '%' or a bad escape.
    [{ params: 'é%00%C3%00%C3%A9' }, 'entries', [['é\u0000\ufffd\u0000é', '']]],
    [{ params: '\u00a0%%26a=🎉%' }, 'entries', [['\u00a0%&a', '🎉%']]],
  ];
  const answers = probe(cases.map(([req]) => req));
  cases.forEach(([req, field, want], i) => assert.deepEqual(answers[i][field], want, JSON.stringify(req)));
});

// ---- URLSearchParams ----------------------------------------------------------

test('URLSearchParams parse and serialise as in Node', () => {
  // Node mis-decodes text that is not percent-encoded once a stray '%' or a
  // bad escape sits in the same string (see the test above), so the two
  // never meet here: non-ASCII text comes with well-formed escapes only.
  const asciiPieces = ['a', '=', '&', '+', '%', '%2', '%20', '%2B', '%26', '%3D', '%C3%A9', '%C3', '%FF', '%E2%82',
    '%F0%9F%8E%89', ' ', '?', '#', '%00', '%zz'];
  const unicodePieces = ['a', '=', '&', '+', '%20', '%2B', '%26', '%3D', '%C3%A9', '%F0%9F%8E%89', 'é', '🎉', ' ',
    '?', '#', '%00', '\u00a0', '中'];
  const requests = [];
  for (let i = 0; i < 2000; i++) {
    const rawPieces = rand() < 0.5 ? asciiPieces : unicodePieces;
    let s = rand() < 0.1 ? '?' : '';
    const n = below(10);
    for (let j = 0; j < n; j++) s += pick(rawPieces);
    const ops = rand() < 0.5 ? [['append', randomValue(2), randomValue(3)]] : [];
    if (rand() < 0.2) ops.push(['set', pick(['a', ' ', '']), randomValue(2)]);
    if (rand() < 0.2) ops.push(['delete', pick(['a', ' ', '', 'é'])]);
    if (rand() < 0.2) ops.push(['sort']);
    requests.push({ params: s, ops });
  }
  assertNoMismatch(compare(requests, nodeParams), 'search params');
});

// The management page in a real browser (headless Chromium through
// playwright-core): two signed-in clients listed with what they ran, one
// ended from the page (at once and after a restart), the other untouched;
// the link used twice; the page under a public Host; changes without the
// form token or from a foreign Origin. Screenshots land in
// <build dir>/test-artifacts/manage-*.png.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { BIN, freePort, makeTempDir, request, startServer, TOKEN } from './helpers.mjs';
import { grant, mcpPing, refreshPost } from './oauth-helpers.mjs';

const CHROMIUM = '/usr/bin/chromium';
const ARTIFACTS = path.join(path.dirname(BIN), 'test-artifacts');
const skip = existsSync(CHROMIUM) ? false : `${CHROMIUM} not installed`;

const NAME_A = 'Chat <A> & "co" ☃';
const NAME_B = 'Laptop B';

let dir;
let port;
let s;
let a;
let b;
let context;
let profile;
const problems = [];

async function start() {
  s = await startServer({ vars: { MCP_STATE_DIR: dir, MCP_PORT: String(port), MCP_ALLOWED_HOSTS: 'abc.tolvik.app' } });
}

function toolCall(bearerValue, name, args, id = 1) {
  return request(port, {
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', Authorization: `Bearer ${bearerValue}` },
    body: { jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } },
  });
}

async function newLink(bearerValue = TOKEN, headers = {}) {
  return request(port, { path: '/manage/link', headers: { Authorization: `Bearer ${bearerValue}`, ...headers } });
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(ARTIFACTS, `manage-${name}.png`), fullPage: true });
}

before(async () => {
  if (skip) return;
  dir = await makeTempDir('brisklet-manage-state-');
  port = await freePort();
  await start();
  a = await grant(port, { name: NAME_A });
  b = await grant(port, { name: NAME_B });
  for (const [who, command] of [[a, 'echo manage-e2e-alpha'], [b, 'echo manage-e2e-beta']]) {
    const r = await toolCall(who.tokens.access_token, 'bash', { command });
    assert.equal(r.status, 200, r.text);
  }
  const job = await toolCall(a.tokens.access_token, 'job_start', { command: 'sleep 60' });
  assert.equal(job.status, 200, job.text);

  profile = await makeTempDir('brisklet-chromium-');
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const watch = (page) => {
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    // Errors such as a refused script or style (the policy allows no inline code) count;
    // the statuses this test provokes (403, 401, the icon's 404) do not.
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
    });
    page.on('request', (r) => {
      if (!r.url().startsWith(`http://localhost:${port}/`)) problems.push(`request to ${r.url()}`);
    });
  };
  context.on('page', watch);
  for (const p of context.pages()) watch(p);
  await mkdir(ARTIFACTS, { recursive: true });
});

after(async () => {
  await context?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
  await s?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test('the management page lists both clients, ends one at once and for good, and leaves the other', { skip, timeout: 180_000 }, async () => {
  // Only the passphrase mints a link; an OAuth access token does not.
  assert.equal((await newLink(a.tokens.access_token)).status, 401);
  const link = await newLink();
  assert.equal(link.status, 200, link.text);
  const url = link.json.url;
  assert.match(url, new RegExp(`^http://localhost:${port}/manage\\?code=[0-9a-f]{64}$`));

  const page = await context.newPage();
  page.on('dialog', (d) => d.accept());
  const opened = await page.goto(url);
  assert.equal(opened.status(), 200);
  assert.equal(page.url(), `http://localhost:${port}/manage`, 'the code leaves the address bar');

  const [cookie] = (await context.cookies(`http://localhost:${port}/manage`)).filter((c) => c.name === 'tolvik_manage');
  assert.ok(cookie, 'session cookie set');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(cookie.path, '/manage');
  const lifetime = cookie.expires - Date.now() / 1000;
  assert.ok(lifetime > 8 * 3600 - 120 && lifetime <= 8 * 3600 + 5, `cookie lifetime ${lifetime}`);
  assert.match(opened.headers()['content-security-policy'], /default-src 'none'; script-src 'self'/);

  const clients = page.locator('#clients');
  await assert.doesNotReject(clients.getByText(NAME_A, { exact: true }).waitFor());
  await clients.getByText(NAME_B, { exact: true }).waitFor();
  assert.match(await clients.innerText(), /Passphrase \(linha de comando\)[\s\S]*tolvik-passphrase --rotate/);
  const activity = page.locator('#activity');
  const alphaRow = activity.locator('tr', { hasText: 'manage-e2e-alpha' });
  // The caller as the audit line names it: the name escaped for the log, the id's start.
  assert.match(await alphaRow.innerText(),
    /^\d\d\/\d\d\/\d{4} \d\d:\d\d:\d\d\tclient "Chat <A> & \\"co\\" ☃" \([0-9a-f]{8}\)\tbash\tcommand="echo manage-e2e-alpha"\tok exit=0 \(\d+ ms\)$/);
  assert.match(await activity.locator('tr', { hasText: 'manage-e2e-beta' }).innerText(), /Laptop B/);
  assert.match(await page.locator('#jobs').innerText(), /\[job 1: running for [\d.]+ s\] started [^\n]*sleep 60/);
  assert.match(await page.locator('#jobs').innerText(), /Uso da pasta de tarefas: \[jobs folder: [\d.]+ MiB of 1024 MiB in use/);
  const rowA = clients.locator('tr', { hasText: NAME_A });
  assert.match(await rowA.innerText(), /registrado[\s\S]*\d\d\/\d\d\/\d{4} \d\d:\d\d:\d\d[\s\S]*\t2\t/, 'approved, last use and two calls in 24 h');
  await shot(page, 'page');

  // The page refreshes on its own and keeps the reader's place.
  await page.setViewportSize({ width: 1280, height: 400 });
  await page.evaluate(() => { window.scrollTo(0, 300); window.sameDocument = true; });
  const scrolled = await page.evaluate(() => window.scrollY);
  assert.ok(scrolled > 0, 'the page is long enough to scroll');
  assert.equal((await toolCall(a.tokens.access_token, 'bash', { command: 'echo manage-e2e-gamma' })).status, 200);
  await activity.locator('tr', { hasText: 'manage-e2e-gamma' }).waitFor({ timeout: 15_000 });
  assert.equal(await page.evaluate(() => window.sameDocument), true, 'refreshed in place, not reloaded');
  // Scroll anchoring may move the view down by the new row, never back to the top.
  assert.ok(await page.evaluate(() => window.scrollY) >= scrolled, 'the reader keeps their place');
  await page.setViewportSize({ width: 1280, height: 900 });

  // The link works once.
  const second = await context.newPage();
  const again = await second.goto(url);
  assert.equal(again.status(), 403);
  assert.match(await second.locator('main').innerText(), /Este link já foi usado ou expirou/);
  await shot(second, 'link-used-twice');
  await second.close();

  // Under a public Host the page does not exist, session or not.
  const session = `tolvik_manage=${cookie.value}`;
  for (const [method, p] of [['GET', '/manage'], ['POST', '/manage/link'], ['POST', '/manage/end'], ['GET', '/manage/page.js']]) {
    const r = await request(port, { method, path: p, headers: { Host: 'abc.tolvik.app', Cookie: session, Authorization: `Bearer ${TOKEN}` } });
    assert.equal(r.status, 404, `${method} ${p}`);
    const tunnel = await request(port, { method, path: p, headers: { 'X-Forwarded-Host': 'abc.tolvik.app', Cookie: session } });
    assert.equal(tunnel.status, 404, `${method} ${p} through the tunnel`);
  }

  // A change needs the form token and this page's own Origin.
  const formToken = await page.locator('input[name=form_token]').first().getAttribute('value');
  const endB = (body, origin) => request(port, {
    path: '/manage/end',
    headers: { Host: `localhost:${port}`, Cookie: session, 'Content-Type': 'application/x-www-form-urlencoded', ...(origin ? { Origin: origin } : {}) },
    body: new URLSearchParams(body).toString(),
  });
  const own = `http://localhost:${port}`;
  for (const [what, body, origin] of [
    ['no form token', { client_id: b.client.client_id }, own],
    ['a foreign Origin', { client_id: b.client.client_id, form_token: formToken }, 'http://evil.example'],
    ['no Origin', { client_id: b.client.client_id, form_token: formToken }, undefined],
  ]) {
    assert.equal((await endB(body, origin)).status, 403, what);
    assert.equal((await mcpPing(port, b.tokens.access_token)).status, 200, `${what}: B still signed in`);
  }

  // "Encerrar acesso" on B's row.
  const ending = page.waitForResponse((r) => r.url().endsWith('/manage/end'));
  await clients.locator('tr', { hasText: NAME_B }).getByRole('button', { name: 'Encerrar acesso' }).click();
  const ended = await ending;
  assert.equal(ended.status(), 303, `${ended.status()} ${await ended.text().catch(() => '')}\n${s.stdout.slice(-2000)}`);
  await page.locator('#notice').getByText(`Acesso de "${NAME_B}" encerrado.`).waitFor();
  assert.equal(await clients.getByText(NAME_B, { exact: true }).count(), 0);
  await clients.getByText(NAME_A, { exact: true }).waitFor();
  await shot(page, 'after-end');

  // At once: B's access token and refresh token are dead, A's work.
  assert.equal((await mcpPing(port, b.tokens.access_token)).status, 401);
  assert.notEqual((await refreshPost(port, b.tokens.refresh_token, { client_id: b.client.client_id })).status, 200);
  assert.equal((await mcpPing(port, a.tokens.access_token)).status, 200);
  assert.match(s.stdout, /\[oauth\] ended client "Laptop B" \([0-9a-f]{8}\) from the management page \(2 valid tokens\)/);

  // For good: after a restart on the same state folder.
  await s.stop();
  await start();
  assert.equal((await mcpPing(port, b.tokens.access_token)).status, 401);
  assert.notEqual((await refreshPost(port, b.tokens.refresh_token, { client_id: b.client.client_id })).status, 200);
  assert.equal((await mcpPing(port, a.tokens.access_token)).status, 200);
  const refreshedA = await refreshPost(port, a.tokens.refresh_token, { client_id: a.client.client_id });
  assert.equal(refreshedA.status, 200, refreshedA.text);
  assert.match(s.stdout, /\[manage\] restored \d+ recent tool calls from /);

  // The old session ended with the process; a new link opens the page.
  const fresh = await context.newPage();
  const afterRestart = await fresh.goto(`http://localhost:${port}/manage`);
  assert.equal(afterRestart.status(), 401);
  assert.match(await fresh.locator('main').innerText(), /tolvik-manage/);
  assert.equal(await fresh.getByText(NAME_A).count(), 0, 'without a session nothing of the clients shows');
  await shot(fresh, 'signed-out');
  await fresh.goto((await newLink()).json.url);
  const freshClients = fresh.locator('#clients');
  await freshClients.getByText(NAME_A, { exact: true }).waitFor();
  assert.equal(await freshClients.getByText(NAME_B, { exact: true }).count(), 0);
  // The activity outlived the restart.
  await fresh.locator('#activity tr', { hasText: 'manage-e2e-alpha' }).waitFor();
  await fresh.locator('#activity tr', { hasText: 'manage-e2e-beta' }).waitFor();
  await shot(fresh, 'after-restart');

  assert.deepEqual(problems, []);
});

// The consent page in a real browser: headless Chromium driven by playwright-core.
// Screenshots land in <build dir>/test-artifacts (not committed) for a look by eye.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, rm } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

import { BIN, makeTempDir, startServer, TOKEN } from './helpers.mjs';
import { authzParams, newClient, pkce } from './oauth-helpers.mjs';

const CHROMIUM = '/usr/bin/chromium';
const ARTIFACTS = path.join(path.dirname(BIN), 'test-artifacts');
const skip = existsSync(CHROMIUM) ? false : `${CHROMIUM} not installed`;

const NAME = 'Desk Agent <beta> & "friends" Zoë ☃';

let s;
let target;          // the client's redirect target: a tiny local HTTP server
const landed = [];   // URLs it received
let context;
let profile;
let client;
const problems = []; // page errors and requests that left the two local servers
const consoleErrors = [];

before(async () => {
  if (skip) return;
  s = await startServer();
  target = http.createServer((req, res) => {
    if (req.url !== '/favicon.ico') landed.push(req.url); // the browser asks for an icon on its own
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>callback</title><p>received</p>');
  });
  await new Promise((resolve) => target.listen(0, '127.0.0.1', resolve));
  client = await newClient(s.port, { name: NAME, redirects: [`http://127.0.0.1:${target.address().port}/cb`] });

  profile = await makeTempDir('brisklet-chromium-');
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
  const allowed = [s.origin, `http://127.0.0.1:${target.address().port}`];
  context.on('page', watch);
  for (const p of context.pages()) watch(p);
  function watch(page) {
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push({ text: m.text(), url: m.location().url }); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('request', (r) => {
      const u = r.url();
      if (u !== 'about:blank' && !allowed.some((a) => u.startsWith(`${a}/`))) problems.push(`request to ${u}`);
    });
  }
  await mkdir(ARTIFACTS, { recursive: true });
});

after(async () => {
  await context?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
  await new Promise((resolve) => (target ? target.close(resolve) : resolve()));
  await s?.stop();
});

/** The client's redirect target as the page names it: an http origin, scheme included. */
const targetOrigin = () => `http://127.0.0.1:${target.address().port}`;

function authorizeUrl(state) {
  const params = authzParams(client, pkce().challenge, { state });
  return `${s.origin}/oauth/authorize?${new URLSearchParams(params)}`;
}

/** Opens the page at a size and scheme; returns it with the response of the first load. */
async function openPage(url, { width = 1280, height = 800, colorScheme = 'light' } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme });
  const response = await page.goto(url);
  return { page, response };
}

const approveButton = (page) => page.getByRole('button', { name: 'Approve' });

describe('consent page in Chromium', { skip }, () => {
  test('the page opens focused; Approve with the passphrase lands on the redirect URI with code, state and iss', async () => {
    const state = 'browser state ☃';
    const { page, response } = await openPage(authorizeUrl(state));
    try {
      assert.equal(response.status(), 200);
      assert.equal(await page.title(), 'Authorize brisklet');
      // The client name is text, markup and all.
      const body = await page.textContent('body');
      assert.ok(body.includes(`${NAME} is asking to connect to ${s.origin}.`), body);
      // Where the code goes, beside the warning that the name is only the client's claim.
      assert.ok(body.includes(`The name is the client's own claim, not checked by this server. Approving sends the access code to ${targetOrigin()}.`), body);
      assert.ok(body.includes('"Tolvik Passphrase" desktop launcher, or by sudo /opt/sandbox/bin/tolvik-passphrase'), body);
      assert.equal(await page.locator('beta').count(), 0);
      // The field has the focus when the page opens.
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'passphrase');

      // An empty field keeps the form from being sent.
      const before = landed.length;
      await approveButton(page).click();
      assert.equal(await page.$eval('input[name="passphrase"]', (el) => el.validity.valueMissing), true);
      assert.equal(new URL(page.url()).searchParams.get('state'), state);
      assert.equal(landed.length, before);

      await page.keyboard.type(TOKEN);
      const arrived = page.waitForURL((u) => u.pathname === '/cb');
      await approveButton(page).click();
      await arrived;
      const u = new URL(page.url());
      assert.match(u.searchParams.get('code') ?? '', /^[0-9a-f]{48}$/);
      assert.equal(u.searchParams.get('state'), state);
      assert.equal(u.searchParams.get('iss'), s.origin);
      assert.equal(landed.at(-1), `${u.pathname}${u.search}`);
      assert.equal(await page.textContent('p'), 'received');
    } finally {
      await page.close();
    }
  });

  test('a wrong passphrase shows "Wrong passphrase." on a 401 page; the right one then goes through', async () => {
    const { page } = await openPage(authorizeUrl('second try'));
    try {
      await page.fill('input[name="passphrase"]', `${TOKEN}-nope`);
      const [refused] = await Promise.all([page.waitForNavigation(), approveButton(page).click()]);
      assert.equal(refused.status(), 401);
      assert.ok((await page.textContent('body')).includes('Wrong passphrase.'));
      assert.equal(await page.inputValue('input[name="passphrase"]'), '');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'passphrase');

      await page.keyboard.type(TOKEN);
      const arrived = page.waitForURL((u) => u.pathname === '/cb');
      await approveButton(page).click();
      await arrived;
      assert.equal(new URL(page.url()).searchParams.get('state'), 'second try');
    } finally {
      await page.close();
    }
  });

  // Colours as the browser computes them.
  const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
  const luminance = (color) => {
    const [r, g, b] = color.match(/\d+(\.\d+)?/g).map(Number);
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
  };

  /** Computed look of the page: the card, its background, the button, the warning, the texts. */
  function measure(page) {
    return page.evaluate(() => {
      const heading = document.querySelector('h1, h2');
      const form = document.querySelector('form');
      let card = heading.parentElement;
      while (!card.contains(form)) card = card.parentElement;
      const cs = (el) => getComputedStyle(el);
      const background = (el) => {
        for (let e = el; e; e = e.parentElement) {
          const c = cs(e).backgroundColor;
          if (c !== 'rgba(0, 0, 0, 0)' && c !== 'transparent') return c;
        }
        return 'rgb(255, 255, 255)';
      };
      const byText = (text) => [...document.querySelectorAll('body *')].find(
        (e) => e.children.length === 0 && e.textContent.includes(text),
      ) ?? [...document.querySelectorAll('body *')].reverse().find((e) => e.textContent.includes(text));
      const warning = byText('Approving grants it shell access');
      let rule = warning;
      while (rule && cs(rule).borderLeftStyle === 'none') rule = rule.parentElement;
      const label = byText('Passphrase (shown in the installer');
      const button = [...document.querySelectorAll('button, input[type="submit"]')].find((b) => (b.textContent || b.value).trim() === 'Approve');
      const field = document.querySelector('input[name="passphrase"]');
      const rect = (el) => el.getBoundingClientRect().toJSON();
      const error = byText('Wrong passphrase.');
      return {
        viewport: document.documentElement.clientWidth,
        card: { rect: rect(card), radius: parseFloat(cs(card).borderTopLeftRadius), border: parseFloat(cs(card).borderTopWidth), bg: background(card) },
        bodyFont: { size: cs(document.body).fontSize, family: cs(document.body).fontFamily },
        textColor: cs(heading).color,
        warningRule: rule ? { color: cs(rule).borderLeftColor, width: parseFloat(cs(rule).borderLeftWidth) } : null,
        label: { size: parseFloat(cs(label).fontSize), color: cs(label).color, opacity: Number(cs(label).opacity) },
        button: { bg: cs(button).backgroundColor, color: cs(button).color, weight: Number(cs(button).fontWeight), radius: parseFloat(cs(button).borderTopLeftRadius), rect: rect(button) },
        field: rect(field),
        error: error ? { color: cs(error).color, weight: Number(cs(error).fontWeight) } : null,
      };
    });
  }

  for (const scheme of ['light', 'dark']) {
    test(`${scheme} scheme: the look, checked and captured, with and without the error text`, async () => {
      const { page } = await openPage(authorizeUrl(scheme), { colorScheme: scheme });
      try {
        const m = await measure(page);
        // The destination is on screen, in bold, in the captured picture.
        const destination = page.locator('strong', { hasText: targetOrigin() });
        assert.equal(await destination.count(), 1);
        assert.ok(await destination.isVisible());
        await page.screenshot({ path: path.join(ARTIFACTS, `consent-${scheme}.png`), fullPage: true });
        const dark = luminance(m.card.bg) < 0.5;
        assert.equal(dark, scheme === 'dark', `card background ${m.card.bg}`);
        assert.equal(luminance(m.textColor) > 0.5, scheme === 'dark', `text colour ${m.textColor}`);
        assert.equal(m.bodyFont.size, '15px');
        assert.match(m.bodyFont.family, /system-ui|-apple-system/);
        // One centred card, at most 28rem wide, thin rounded border.
        assert.ok(m.card.rect.width <= 448.5 && m.card.rect.width > 250, `card width ${m.card.rect.width}`);
        assert.ok(Math.abs(m.card.rect.left - (m.viewport - m.card.rect.right)) <= 1.5, 'card not centred');
        assert.ok(m.card.radius > 0 && m.card.border > 0 && m.card.border <= 2, JSON.stringify(m.card));
        assert.ok(m.warningRule, 'warning without a left rule');
        assert.equal(m.warningRule.color, rgb('#d97706'));
        assert.equal(m.button.bg, rgb('#2563eb'));
        assert.equal(m.button.color, 'rgb(255, 255, 255)');
        assert.ok(m.button.weight >= 600, `button weight ${m.button.weight}`);
        assert.ok(m.button.radius > 0);
        // Full width: as wide as the password field.
        assert.ok(Math.abs(m.button.rect.width - m.field.width) <= 2, `button ${m.button.rect.width} vs field ${m.field.width}`);
        assert.ok(m.label.size < 15, `label size ${m.label.size}`);
        assert.ok(m.label.color !== m.textColor || m.label.opacity < 1, 'label not dimmed');
        assert.equal(m.error, null);

        await page.fill('input[name="passphrase"]', 'wrong');
        await Promise.all([page.waitForNavigation(), approveButton(page).click()]);
        const e = (await measure(page)).error;
        assert.ok(e, 'no error text');
        assert.equal(e.color, rgb('#dc2626'));
        assert.ok(e.weight >= 600, `error weight ${e.weight}`);
        await page.screenshot({ path: path.join(ARTIFACTS, `consent-${scheme}-error.png`), fullPage: true });
      } finally {
        await page.close();
      }
    });
  }

  test('on a narrow screen the card takes most of the width', async () => {
    const { page } = await openPage(authorizeUrl('narrow'), { width: 360, height: 740 });
    try {
      const m = await measure(page);
      const share = m.card.rect.width / m.viewport;
      assert.ok(share >= 0.85 && share <= 0.95, `card share ${share}`);
      await page.screenshot({ path: path.join(ARTIFACTS, 'consent-narrow.png'), fullPage: true });
    } finally {
      await page.close();
    }
  });

  test('no console error, no page error, no request beyond the two local servers', () => {
    assert.deepEqual(problems, []);
    // Chromium itself reports the status of a document it was given (the 401 page is the
    // answer by design) and of the favicon it asks for; everything else counts.
    const own = consoleErrors.filter((c) => !(
      /^Failed to load resource: the server responded with a status of (401|404)\b/.test(c.text)
      && (c.url === `${s.origin}/oauth/authorize` || c.url === `${s.origin}/favicon.ico`)));
    assert.deepEqual(own, []);
  });
});

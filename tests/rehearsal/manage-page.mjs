// The person at the Windows browser: opens the link that tolvik-manage printed (its
// localhost:8787 carried to the distro by the localhost stand-in, as WSL's localhost
// forwarding does), finds the chat client of the connect stage and ends its access.
//
//   node manage-page.mjs --link URL --end NAME --work DIR
import assert from 'node:assert/strict';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const { values: opt } = parseArgs({
  options: { link: { type: 'string' }, end: { type: 'string' }, work: { type: 'string' } },
});

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on('dialog', (d) => d.accept());
  const opened = await page.goto(opt.link);
  assert.equal(opened.status(), 200, 'the page did not open');
  assert.equal(page.url(), 'http://localhost:8787/manage', 'the code left the address bar');
  const names = async () => (await page.locator('#clients td.name').allInnerTexts()).filter((n) => !n.startsWith('Passphrase'));
  await page.locator('#clients td.name', { hasText: opt.end }).first().waitFor();
  const before = await names();
  console.log(`clients on the page: ${JSON.stringify(before)}`);
  await page.screenshot({ path: `${opt.work}/manage-before.png`, fullPage: true });

  await page.locator('#clients tr', { hasText: opt.end }).getByRole('button', { name: 'Encerrar acesso' }).click();
  await page.locator('#notice').getByText(`Acesso de "${opt.end}" encerrado.`).waitFor();
  const after = await names();
  assert.deepEqual(after, before.filter((n) => n !== opt.end), 'only the ended client left the list');
  await page.screenshot({ path: `${opt.work}/manage-after.png`, fullPage: true });
  console.log(`ended "${opt.end}" from the page; still listed: ${JSON.stringify(after)}`);
} finally {
  await browser.close();
}

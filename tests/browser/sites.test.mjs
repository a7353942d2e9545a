// A site made with tessaly-sites: its page's widget names the site key, and the site's back end verifies the pass with its own secret.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { launchChromium, run, serveFolder, serviceFolder, startService, stopAll, testEnvironment } from './harness.mjs';

const { binary, imagegen, mongo, missing } = testEnvironment();
const webFolder = fileURLToPath(new URL('../../web', import.meta.url));
const kTestTimeoutMs = 180000;
const kPictures = [1, 2, 3, 4, 5, 6];

let work;
let pages;
let service;
let site;
let browser;

// Waits until the service's output holds `text`, for at most 20 seconds.
async function waitForOutput(text) {
  const deadline = Date.now() + 20000;
  while (!service.output().includes(text)) {
    if (Date.now() > deadline) throw new Error(`no "${text}" in the output:\n${service.output()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  if (missing.length) return;
  work = mkdtempSync(join(tmpdir(), 'tessaly-sites-'));
  const demo = join(work, 'demo');
  await run(imagegen, [demo, '--demo']);
  const folder = join(work, 'site');
  mkdirSync(folder);
  copyFileSync(join(webFolder, 'widget.css'), join(folder, 'widget.css'));
  pages = { folder, ...(await serveFolder(folder)) };
  // Only leopards: selecting all six is the right answer.
  service = await startService({
    binary, mongo, dir: serviceFolder(work, demo, 'sites', (c) => c === 'leopard'),
    settings: { widget: 'true', siteKeys: 'true' },
  });
  // The command reads the database the service uses, as an operator's would.
  const config = join(work, 'config');
  mkdirSync(config);
  writeFileSync(join(config, 'mongodbConfig.json'), JSON.stringify({ ip: mongo, database: service.database }));
  const added = await run(join(dirname(binary), 'tessaly-sites'), ['--config', config, 'add', '--host', pages.url]);
  site = { key: /sitekey: (\S+)/.exec(added)[1], secret: /secret: (\S+)/.exec(added)[1] };
  service.signal('SIGHUP');
  await waitForOutput('sites: 1 read again');
  browser = await launchChromium(chromium);
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await stopAll();
  if (work) rmSync(work, { recursive: true, force: true });
});

const options = { skip: missing.length ? `needs ${missing.join(', ')}` : false, timeout: kTestTimeoutMs };

function sitePage(name, siteKey) {
  writeFileSync(join(pages.folder, name), `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Shop</title>
    <link rel="stylesheet" href="widget.css"><script src="${service.url}/widget.js" defer></script></head>
    <body><main><h1>Shop</h1><form action="#"><div class="tessaly" id="widget1" data-api="${service.url}"
    data-field="captchaid" data-sitekey="${siteKey}"></div><button type="submit">Send</button></form></main></body></html>`);
  return `${pages.url}/${name}`;
}

async function siteVerify(secret, response) {
  const reply = await fetch(`${service.url}/siteverify`, { method: 'POST', body: new URLSearchParams({ secret, response }) });
  return reply.json();
}

describe('a site with a key of its own', options, () => {
  test('its widget names the key, passes, and the pass verifies once under the site secret only', async () => {
    const context = await browser.newContext();
    context.setDefaultTimeout(20000);
    try {
      const page = await context.newPage();
      const asked = [];
      page.on('request', (r) => { if (r.url().startsWith(`${service.url}/captcha`)) asked.push(r.url()); });
      await page.goto(sitePage('shop.html', site.key));
      await page.locator('#widget1 .tessaly-primary').waitFor();
      assert.deepEqual(asked, [`${service.url}/captcha?sitekey=${site.key}`]);
      for (const n of kPictures) await page.getByRole('button', { name: `Picture ${n} of 6`, exact: true }).click();
      await page.getByRole('button', { name: 'Verify' }).click();
      await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
      const id = await page.locator('input[type=hidden][name=captchaid]').inputValue();
      assert.match(id, /^[0-9a-f-]{36}$/);

      assert.deepEqual((await siteVerify('not-the-secret', id))['error-codes'], ['invalid-input-secret']);
      const passed = await siteVerify(site.secret, id);
      assert.equal(passed.success, true, JSON.stringify(passed));
      assert.equal(passed.hostname, '127.0.0.1');
      assert.deepEqual((await siteVerify(site.secret, id))['error-codes'], ['timeout-or-duplicate']);

      // A page naming a key the service does not know gets no captcha.
      const unknown = await context.newPage();
      const refused = unknown.waitForResponse((r) => r.url().startsWith(`${service.url}/captcha`));
      await unknown.goto(sitePage('unknown.html', 'NoSuchSiteKey0123456789'));
      assert.equal((await refused).status(), 400);
      await unknown.locator('#widget1').getByRole('alert').waitFor();
    } finally {
      await context.close();
    }
  });
});

// What the proof of work costs a person: the widget under examples/serverConfig.json in headless Chromium held to two cores.
//
//   TESSALY_BINARY=… TESSALY_IMAGEGEN=… TESSALY_TEST_MONGO=… node tests/browser/person_wait.mjs [CAPTCHAS] [LOOK_MS]
//
// Each captcha is taken by a fresh person (a browser context of its own,
// forwarded as from an address of its own through the configuration's trusted
// proxy 127.0.0.1, so that no volume or raise of earlier ones counts), who
// looks at the pictures for LOOK_MS (default 2500) after they are shown,
// selects the right ones and presses Verify. Prints, per captcha and as
// medians: the bits asked for, the work (captcha reply to nonce found, in
// the widget's worker), and the wait after Verify (press to answer sent),
// which the work lengthens only where it outlasts the person's look and
// the minimum answer time. Not part of the test command: it takes a minute.
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { MongoClient } from 'mongodb';
import { chromium } from 'playwright-core';

import { run, serveFolder, serviceFolder, startService, stopAll, testEnvironment } from './harness.mjs';

const { binary, imagegen, mongo, missing } = testEnvironment();
if (missing.length) {
  console.error(`person_wait: needs ${missing.join(', ')}`);
  process.exit(2);
}
const captchas = Number(process.argv[2] ?? 16);
const lookMs = Number(process.argv[3] ?? 2500);
const webFolder = fileURLToPath(new URL('../../web', import.meta.url));
const { serverIP, serverPort, imgsFolder, ...settings } = JSON.parse(
  readFileSync(fileURLToPath(new URL('../../examples/serverConfig.json', import.meta.url)), 'utf8'));

// Notes, in the page's clock, when a captcha reply arrives and when a
// worker hands back a nonce.
const kInstrument = `
  window.__shown = []; window.__found = [];
  const fetch0 = window.fetch;
  window.fetch = (...a) => {
    const p = fetch0(...a);
    if (String(a[0]).endsWith('/captcha')) p.then(() => window.__shown.push(performance.now()), () => {});
    return p;
  };
  const Worker0 = window.Worker;
  window.Worker = class extends Worker0 {
    constructor(...a) {
      super(...a);
      this.addEventListener('message', (e) => {
        if (e.data && e.data.nonce !== undefined) window.__found.push(performance.now());
      });
    }
  };`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const work = mkdtempSync(join(tmpdir(), 'tessaly-person-'));
let browser;
let store;
try {
  const demo = join(work, 'demo');
  await run(imagegen, [demo, '--demo']);
  const site = join(work, 'site');
  const service = await startService({
    binary, mongo, dir: serviceFolder(work, demo, 'service', () => true), settings: { ...settings, accessLog: '' },
  });
  mkdirSync(site, { recursive: true });
  for (const f of ['widget.js', 'widget.css']) copyFileSync(join(webFolder, f), join(site, f));
  writeFileSync(join(site, 'index.html'), `<!doctype html><html lang="en"><head><meta charset="utf-8">
    <title>Sign up</title><link rel="stylesheet" href="widget.css"><script src="widget.js" defer></script></head>
    <body><main><form action="#"><div class="tessaly" id="widget1" data-api="${service.url}" data-field="captchaid"></div>
    <button type="submit">Send</button></form></main></body></html>`);
  const pages = await serveFolder(site);
  // Chromium and its children on cores 0 and 1 alone, as on a two-core laptop.
  const launcher = join(work, 'chromium-on-two-cores');
  const chromiumPath = (await run('which', ['chromium'])).trim();
  writeFileSync(launcher, `#!/bin/sh\nexec taskset -c 0,1 ${chromiumPath} "$@"\n`, { mode: 0o755 });
  browser = await chromium.launch({
    executablePath: launcher, headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  store = new MongoClient(`mongodb://${mongo}/?directConnection=true`, { serverSelectionTimeoutMS: 5000 });
  await store.connect();
  const rows = [];
  for (let i = 0; i < captchas; i++) {
    const context = await browser.newContext({ viewport: { width: 560, height: 900 } });
    // Added where the request leaves, past the page's CORS checks, as a
    // proxy in front of the service would add it.
    await context.route(`${service.url}/**`, (route) => route.continue({
      headers: { ...route.request().headers(), 'x-forwarded-for': `10.${i + 1}.0.7` },
    }));
    context.setDefaultTimeout(60000);
    await context.addInitScript(kInstrument);
    const page = await context.newPage();
    const reply = page.waitForResponse((r) => r.url() === `${service.url}/captcha`);
    await page.goto(`${pages.url}/`);
    const captcha = await (await reply).json();
    await page.locator('#widget1 .tessaly-primary').waitFor();
    const shown = await page.evaluate(() => window.__shown[0]);
    // The person looks, then selects the right pictures.
    const lookLeft = shown + lookMs - (await page.evaluate(() => performance.now()));
    if (lookLeft > 0) await page.waitForTimeout(lookLeft);
    const sol = await store.db(service.database).collection('captchassolutions').findOne({ id: captcha.id });
    const selection = sol.imgssolution.map((category) => category === sol.question);
    for (const [n, on] of selection.entries()) {
      if (on) await page.getByRole('button', { name: `Picture ${n + 1} of ${selection.length}` }).click();
    }
    const posted = page.waitForRequest((r) => r.url() === `${service.url}/answer`);
    const pressed = await page.evaluate(() => performance.now());
    await page.getByRole('button', { name: 'Verify' }).click();
    await posted;
    const sent = await page.evaluate(() => performance.now());
    const found = await page.evaluate(() => window.__found[0]);
    await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
    rows.push({ bits: captcha.pow.bits, workMs: found - shown, pressedMs: pressed - shown, waitMs: sent - pressed });
    console.log(`captcha ${i + 1}: ${captcha.pow.bits} bits, work ${(found - shown).toFixed(0)} ms, ` +
      `Verify at ${(pressed - shown).toFixed(0)} ms, answer sent ${(sent - pressed).toFixed(0)} ms after it`);
    await context.close();
  }
  const works = rows.map((r) => r.workMs);
  const waits = rows.map((r) => r.waitMs);
  console.log(`${rows.length} captchas at ${[...new Set(rows.map((r) => r.bits))].join(', ')} bits, Chromium on 2 cores, ` +
    `looking ${lookMs} ms: work ${Math.min(...works).toFixed(0)} to ${Math.max(...works).toFixed(0)} ms ` +
    `(median ${median(works).toFixed(0)}); wait after Verify ${Math.min(...waits).toFixed(0)} to ` +
    `${Math.max(...waits).toFixed(0)} ms (median ${median(waits).toFixed(0)})`);
  await pages.close();
} finally {
  await store?.close();
  await browser?.close();
  await stopAll();
  rmSync(work, { recursive: true, force: true });
}

// The widget's features together under examples/serverConfig.json with site keys and audio: a site's key, a language, the dark theme and a strict policy on one page; the ES module with a site key; a change of language while the audio challenge is shown; destroy().
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { MongoClient } from 'mongodb';
import { chromium } from 'playwright-core';

import { moduleText } from '../../clients/npm/build.mjs';
import {
  launchChromium, openWatchedPage, strictPolicy, run, serviceFolder, startService, stopAll, testEnvironment,
} from './harness.mjs';

const { binary, imagegen, mongo, missing } = testEnvironment();
const webFolder = fileURLToPath(new URL('../../web', import.meta.url));
const recommendedConfig = fileURLToPath(new URL('../../examples/serverConfig.json', import.meta.url));
const kTestTimeoutMs = 180000;

// The site's own script: it keeps every violation the document is told of.
const kListenScript = `"use strict";
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
});
`;

// The host site: pages by path, each with the headers the test gave it,
// its listening script and the widget's ES module made as the package makes it.
function startSite() {
  const pages = new Map();
  const module = moduleText(readFileSync(join(webFolder, 'widget.js'), 'utf8'));
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://site').pathname;
    const script = { '/listen.js': kListenScript, '/widget.mjs': module }[path];
    if (script) {
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' }).end(script);
      return;
    }
    const page = pages.get(path);
    if (!page) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('not found\n');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', ...page.headers }).end(page.html);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      publish: (path, html, headers = {}) => pages.set(path, { html, headers }),
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}

let work;
let site;
let service;
let store;
let siteKey;
let browser;

before(async () => {
  if (missing.length) return;
  work = mkdtempSync(join(tmpdir(), 'tessaly-together-'));
  const demo = join(work, 'demo');
  await run(imagegen, [demo, '--demo']);
  site = await startSite();
  const { serverIP, serverPort, imgsFolder, ...settings } = JSON.parse(readFileSync(recommendedConfig, 'utf8'));
  service = await startService({
    binary, mongo, dir: serviceFolder(work, demo, 'together', () => true),
    settings: { ...settings, siteKeys: 'true', audioChallenge: 'true' },
  });
  // The site is added as an operator adds it, and the service told to read its sites again.
  writeFileSync(join(work, 'mongodbConfig.json'), JSON.stringify({ ip: mongo, database: service.database }));
  const added = await run(join(dirname(binary), 'tessaly-sites'), ['--config', work, 'add', '--host', site.url]);
  siteKey = { key: /sitekey: (\S+)/.exec(added)[1], secret: /secret: (\S+)/.exec(added)[1] };
  service.signal('SIGHUP');
  const deadline = Date.now() + 20000;
  while (!service.output().includes('sites: 1 read again')) {
    if (Date.now() > deadline) throw new Error(`the sites were not read again:\n${service.output()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  store = new MongoClient(`mongodb://${mongo}/?directConnection=true`, { serverSelectionTimeoutMS: 5000 });
  await store.connect();
  browser = await launchChromium(chromium);
});

after(async () => {
  await browser?.close();
  await store?.close();
  await site?.close();
  await stopAll();
  if (work) rmSync(work, { recursive: true, force: true });
});

const options = { skip: missing.length ? `needs ${missing.join(', ')}` : false, timeout: kTestTimeoutMs };

const solutionOf = (id) => store.db(service.database).collection('captchassolutions').findOne({ id });
const digitsOf = async (id) => (await store.db(service.database).collection('audiocaptchas').findOne({ id })).digits;

async function siteVerify(response) {
  const reply = await fetch(`${service.url}/siteverify`, {
    method: 'POST', body: new URLSearchParams({ secret: siteKey.secret, response }),
  });
  return reply.json();
}

// Opens `path` of the site; resolves to the page, its errors and the
// console lines about the policy (a worker's among them).
async function open(path) {
  const watched = await openWatchedPage(browser);
  const requested = [];
  watched.page.on('request', (r) => requested.push(r.url()));
  return { ...watched, requested };
}

// The captcha reply the service sent for the last request whose address starts with `prefix`.
const replyTo = (page, prefix) => page.waitForResponse((r) => r.url().startsWith(`${service.url}${prefix}`));

// Selects the right pictures of the captcha `id`, named as `pictureName` names them.
async function selectRight(page, id, pictureName) {
  const sol = await solutionOf(id);
  const count = sol.imgssolution.length;
  for (const [i, category] of sol.imgssolution.entries()) {
    if (category === sol.question) await page.getByRole('button', { name: pictureName(i + 1, count), exact: true }).click();
  }
}

// Types the digits of the audio captcha received at `receivedAt` once two
// seconds have passed (the least answer time counts whole seconds) and verifies.
async function answerAudio(page, audio, receivedAt, { field, verify }) {
  await page.getByRole('textbox', { name: field }).fill(await digitsOf(audio.id));
  await new Promise((r) => setTimeout(r, Math.max(0, receivedAt + 2000 - Date.now())));
  await page.getByRole('button', { name: verify }).click();
}

describe('the widget\'s features together under the example settings with site keys and audio', options, () => {
  test('a German, dark widget with a site key on a strict page passes pictures and audio, each verified by the site', async () => {
    const html = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Strict page</title>
      <script src="/listen.js"></script>
      <link rel="stylesheet" href="${service.url}/widget.css"><script src="${service.url}/widget.js" defer></script></head>
      <body><main><h1>Sign up</h1><form action="#" method="post">
      <div class="tessaly" id="widget1" data-field="captchaid" data-audio="true" data-lang="de" data-theme="dark"
        data-sitekey="${siteKey.key}"></div>
      <button type="submit">Sign up</button></form></main></body></html>`;
    site.publish('/strict.html', html, { 'Content-Security-Policy': strictPolicy(service.url) });
    const { page, pageErrors, said, requested, close } = await open();
    try {
      const first = replyTo(page, '/captcha');
      await page.goto(`${site.url}/strict.html`);
      const captcha = await (await first).json();
      assert.ok(captcha.pow, 'the example settings ask for work');
      await page.getByRole('button', { name: 'Prüfen' }).waitFor();
      assert.equal(await page.locator('#widget1').getAttribute('lang'), 'de');
      // The dark theme: light text on a dark surface.
      const [ink, surface] = await page.locator('#widget1').evaluate((el) => {
        const s = getComputedStyle(el);
        return [s.color, s.backgroundColor];
      });
      assert.deepEqual([ink, surface], ['rgb(232, 235, 242)', 'rgb(23, 28, 39)']);
      await selectRight(page, captcha.id, (n, total) => `Bild ${n} von ${total}`);
      await page.getByRole('button', { name: 'Prüfen' }).click();
      await page.getByRole('status').filter({ hasText: /^Richtig/ }).waitFor();
      const pictureId = await page.locator('input[type=hidden][name=captchaid]').inputValue();
      assert.equal(pictureId, captcha.id);
      const picturePass = await siteVerify(pictureId);
      assert.equal(picturePass.success, true, JSON.stringify(picturePass));

      const audioReply = replyTo(page, '/audio?');
      await page.getByRole('button', { name: 'Audio-Aufgabe' }).click();
      const audioResponse = await audioReply;
      const audio = await audioResponse.json();
      const receivedAt = Date.now();
      assert.equal(audioResponse.url(), `${service.url}/audio?lang=de&sitekey=${siteKey.key}`);
      await page.getByRole('status').filter({ hasText: /Audio-Aufgabe bereit/ }).waitFor();
      await page.locator('audio').evaluate((a) => a.play().then(() => a.pause()));
      await answerAudio(page, audio, receivedAt, { field: 'Geben Sie die Ziffern ein, die Sie hören', verify: 'Prüfen' });
      await page.getByRole('status').filter({ hasText: /^Richtig/ }).waitFor();
      assert.equal(await page.locator('input[type=hidden][name=captchaid]').inputValue(), audio.id);
      const audioPass = await siteVerify(audio.id);
      assert.equal(audioPass.success, true, JSON.stringify(audioPass));

      // Every captcha the page asked for named the site.
      const asked = requested.filter((u) => /\/(captcha|audio)\?/.test(u) || u.endsWith('/captcha'));
      assert.ok(asked.length >= 2 && asked.every((u) => u.includes(`sitekey=${siteKey.key}`)), asked.join('\n'));
      // A last, deliberate violation, so that any event before it has come.
      await page.evaluate(() => { new Image().src = 'http://127.0.0.2:9/sentinel.png'; });
      await page.waitForFunction(() => window.violations.some((v) => v.blocked.includes('sentinel')));
      assert.deepEqual(await page.evaluate(() => window.violations.filter((v) => !v.blocked.includes('sentinel'))), []);
      assert.deepEqual(said.filter((s) => !s.includes('sentinel')), []);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('the ES module with siteKey, lang and theme renders a widget that passes, and the site verifies it', async () => {
    site.publish('/module.html', `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Module</title>
      <link rel="stylesheet" href="${service.url}/widget.css"></head>
      <body><main><h1>Sign up</h1><form action="#"><div id="captcha"></div><button type="submit">Send</button></form></main>
      <script type="module">
        import { render } from '/widget.mjs';
        render(document.getElementById('captcha'),
          { apiBase: ${JSON.stringify(service.url)}, siteKey: ${JSON.stringify(siteKey.key)}, lang: 'fr', theme: 'dark', field: 'captchaid' });
      </script></body></html>`);
    const { page, pageErrors, requested, close } = await open();
    try {
      const first = replyTo(page, '/captcha');
      await page.goto(`${site.url}/module.html`);
      const captcha = await (await first).json();
      assert.deepEqual(requested.filter((u) => u.startsWith(`${service.url}/captcha`)), [`${service.url}/captcha?sitekey=${siteKey.key}`]);
      await page.getByRole('button', { name: 'Vérifier' }).waitFor();
      assert.equal(await page.locator('#captcha').getAttribute('data-theme'), 'dark');
      await selectRight(page, captcha.id, (n, total) => `Image ${n} sur ${total}`);
      await page.getByRole('button', { name: 'Vérifier' }).click();
      await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
      const passed = await siteVerify(await page.locator('input[type=hidden][name=captchaid]').inputValue());
      assert.equal(passed.success, true, JSON.stringify(passed));
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('a change of language while the audio challenge is shown says it again in place, and the answer still passes', async () => {
    site.publish('/audio.html', `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Audio</title>
      <link rel="stylesheet" href="${service.url}/widget.css"><script src="${service.url}/widget.js" defer></script></head>
      <body><main><h1>Sign up</h1><form action="#"><div class="tessaly" id="widget1" data-field="captchaid" data-audio="true"
        data-sitekey="${siteKey.key}"></div><button type="submit">Send</button></form></main></body></html>`);
    const { page, pageErrors, requested, close } = await open();
    try {
      await page.goto(`${site.url}/audio.html`);
      await page.getByRole('button', { name: 'Verify' }).waitFor();
      const audioReply = replyTo(page, '/audio?');
      await page.getByRole('button', { name: 'Audio challenge' }).click();
      const audio = await (await audioReply).json();
      const receivedAt = Date.now();
      await page.getByRole('status').filter({ hasText: /Audio challenge ready/ }).waitFor();
      const recording = await page.locator('audio').getAttribute('src');
      await page.getByRole('textbox', { name: 'Type the digits you hear' }).fill('1');

      await page.evaluate(() => { document.documentElement.lang = 'fr'; });
      await page.getByRole('button', { name: 'Vérifier' }).waitFor();
      const widget = page.locator('#widget1');
      assert.equal(await widget.getAttribute('lang'), 'fr');
      assert.equal(await widget.locator('.tessaly-question').textContent(), 'Écoutez l’enregistrement');
      assert.equal(await page.getByRole('button', { name: 'Captcha audio' }).getAttribute('aria-pressed'), 'true');
      // The same captcha, its recording and what was typed stay.
      assert.equal(await page.locator('audio').getAttribute('src'), recording);
      assert.equal(await page.getByRole('textbox', { name: 'Saisissez les chiffres que vous entendez' }).inputValue(), '1');
      assert.equal(requested.filter((u) => u.startsWith(`${service.url}/audio?`)).length, 1);

      await answerAudio(page, audio, receivedAt, { field: 'Saisissez les chiffres que vous entendez', verify: 'Vérifier' });
      await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
      const passed = await siteVerify(audio.id);
      assert.equal(passed.success, true, JSON.stringify(passed));
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('a destroyed widget no longer follows the page\'s language, and reset() then builds one new widget', async () => {
    site.publish('/destroy.html', `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Destroy</title>
      <link rel="stylesheet" href="${service.url}/widget.css"><script src="${service.url}/widget.js" defer></script></head>
      <body><main><h1>Sign up</h1><form action="#"><div class="tessaly" id="widget1" data-sitekey="${siteKey.key}"></div>
      <div class="tessaly" id="widget2" data-sitekey="${siteKey.key}"></div></form></main></body></html>`);
    const { page, pageErrors, requested, close } = await open();
    try {
      await page.goto(`${site.url}/destroy.html`);
      await page.locator('#widget2').getByRole('button', { name: 'Verify' }).waitFor();
      await page.evaluate(() => window.Tessaly.destroy(document.getElementById('widget1')));
      await page.evaluate(() => { document.documentElement.lang = 'de'; });
      // The widget still rendered follows, and by then the destroyed one would have too.
      await page.locator('#widget2').getByRole('button', { name: 'Prüfen' }).waitFor();
      assert.equal(await page.locator('#widget1 .tessaly-primary').textContent(), 'Verify');
      // The host's lang is the page's again (it set none), so a new widget there takes the page's.
      assert.equal(await page.locator('#widget1').getAttribute('lang'), null);

      // reset() of the destroyed element builds a new widget in the page's
      // language, which asks for one captcha, not two.
      const before = requested.filter((u) => u.startsWith(`${service.url}/captcha`)).length;
      const next = replyTo(page, '/captcha');
      await page.evaluate(() => window.Tessaly.reset(document.getElementById('widget1')));
      await next;
      await page.locator('#widget1').getByRole('button', { name: 'Prüfen' }).waitFor();
      assert.equal(requested.filter((u) => u.startsWith(`${service.url}/captcha`)).length, before + 1);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

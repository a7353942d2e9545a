// The widget on a page of another origin whose Content-Security-Policy allows no inline code or style: pictures, proof of work, audio and the fallback text, with every violation collected.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { MongoClient } from 'mongodb';
import { chromium } from 'playwright-core';

import {
  freePort, launchChromium, openWatchedPage, strictPolicy, run, serviceFolder, startService, stopAll, testEnvironment,
} from './harness.mjs';

const { binary, imagegen, mongo, missing } = testEnvironment();
const fallbackScript = fileURLToPath(new URL('../../web/widget-fallback.js', import.meta.url));
const readme = fileURLToPath(new URL('../../README.md', import.meta.url));
const recommendedConfig = fileURLToPath(new URL('../../examples/serverConfig.json', import.meta.url));
const kTestTimeoutMs = 180000;

// What the README says the widget needs, for a service at `service`, and
// nothing else but 'self' for the page's own script.
function narrowestPolicy(service) {
  const text = readFileSync(readme, 'utf8');
  const after = text.slice(text.indexOf('Under a strict Content-Security-Policy the widget needs'));
  const needed = /\n\n((?: {4}.*\n)+)/.exec(after)[1].replace(/\s+/g, ' ').trim();
  assert.match(needed, /^script-src https:\/\/captcha\.example\.org;/, needed);
  const forService = needed.replaceAll('https://captcha.example.org', service);
  return `default-src 'none'; ${forService.replace('script-src ', "script-src 'self' ")}`;
}

// The site's own script, from its own origin: it keeps every violation the
// document is told of, for the test to read.
const kListenScript = `"use strict";
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, source: e.sourceFile, sample: e.sample });
});
`;

// A sign-up page that loads the widget from `service` and no inline code or style.
const hostPage = (service) => `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Strict page</title>
<script src="/listen.js"></script>
<link rel="stylesheet" href="${service}/widget.css"><script src="${service}/widget.js" defer></script></head>
<body><main><h1>Sign up</h1><form action="#" method="post">
<label for="email">E-mail</label> <input id="email" name="email" type="email">
<div class="tessaly" id="widget1" data-field="captchaid" data-audio="true"></div>
<button type="submit">Sign up</button></form></main></body></html>`;

// The host site: its pages, each served under the policy the test gave it
// with a report address added, and that address, which keeps the reports
// the browser sends (from the page and from its workers alike).
function startSite() {
  const pages = new Map();
  const reports = [];
  const waiters = [];
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://site').pathname;
    if (req.method === 'POST' && path === '/csp-report') {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        const report = JSON.parse(body)['csp-report'];
        reports.push(report);
        for (const w of waiters.splice(0)) w();
        res.writeHead(204).end();
      });
      return;
    }
    if (path === '/listen.js' || path === '/widget-fallback.js') {
      const body = path === '/listen.js' ? kListenScript : readFileSync(fallbackScript);
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' }).end(body);
      return;
    }
    const page = pages.get(path);
    if (!page) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('not found\n');
      return;
    }
    res.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Content-Security-Policy': `${page.policy}; report-uri /csp-report`,
    }).end(page.html);
  });
  // Resolves once a report that `wanted` accepts has come.
  const reportCame = async (wanted) => {
    while (!reports.some(wanted)) await new Promise((resolve) => waiters.push(resolve));
  };
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}`,
      publish: (path, html, policy) => pages.set(path, { html, policy }),
      reports,
      reportCame,
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}

let work;
let demoImages;
let site;
let browser;

before(async () => {
  if (missing.length) return;
  work = mkdtempSync(join(tmpdir(), 'tessaly-csp-'));
  demoImages = join(work, 'demo');
  await run(imagegen, [demoImages, '--demo']);
  site = await startSite();
  browser = await launchChromium(chromium);
});

after(async () => {
  await browser?.close();
  await site?.close();
  await stopAll();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Opens `html` as the site's page `path` under `policy`; resolves to the
// page, the page errors and every console line about the policy.
async function openPage(path, html, policy) {
  site.publish(path, html, policy);
  const firstReport = site.reports.length;
  return { ...(await openWatchedPage(browser)), firstReport };
}

// Every violation of a page opened by openPage that the test can see: the
// document's events, the console and the reports since it was opened (a
// worker started from a blob: inherits the policy and reports from the
// document address "blob"). A last, deliberate violation (a picture from a
// loopback address no policy here names) is waited for at the report
// address, so that reports sent before it have come too; it is left out of
// the answer.
async function violationsOf({ page, said, firstReport }) {
  const sentinel = 'http://127.0.0.2:9/sentinel.png';
  await page.evaluate((src) => {
    new Image().src = src;
  }, sentinel);
  await site.reportCame((r) => r['blocked-uri'] === sentinel);
  const notSentinel = (text) => !String(text).includes('sentinel');
  return {
    events: (await page.evaluate(() => window.violations)).filter((v) => notSentinel(v.blocked)),
    console: said.filter(notSentinel),
    reports: site.reports.slice(firstReport).filter((r) => notSentinel(r['blocked-uri']))
      .map((r) => `${r['effective-directive']} ${r['blocked-uri']}`),
  };
}

const none = { events: [], console: [], reports: [] };

const options = { skip: missing.length ? `needs ${missing.join(', ')}` : false, timeout: kTestTimeoutMs };

describe('the widget under a strict Content-Security-Policy and the example settings with audio', options, () => {
  let service;
  let store;
  before(async () => {
    const { serverIP, serverPort, imgsFolder, ...settings } = JSON.parse(readFileSync(recommendedConfig, 'utf8'));
    service = await startService({
      binary, mongo, dir: serviceFolder(work, demoImages, 'csp', () => true), settings: { ...settings, audioChallenge: 'true' },
    });
    store = new MongoClient(`mongodb://${mongo}/?directConnection=true`, { serverSelectionTimeoutMS: 5000 });
    await store.connect();
  });
  after(async () => {
    await store?.close();
    await service?.stop();
  });

  const rightSelection = async (id) => {
    const sol = await store.db(service.database).collection('captchassolutions').findOne({ id });
    return sol.imgssolution.map((category) => (category === sol.question ? 1 : 0));
  };
  const digitsOf = async (id) => (await store.db(service.database).collection('audiocaptchas').findOne({ id })).digits;

  // Opens the host page at `path` under `policy`; resolves once its captcha
  // is on show, with the captcha as the service sent it.
  async function open(path, policy) {
    const opened = await openPage(path, hostPage(service.url), policy);
    const reply = opened.page.waitForResponse((r) => r.url() === `${service.url}/captcha`);
    await opened.page.goto(`${site.url}${path}`);
    const captcha = await (await reply).json();
    await opened.page.locator('#widget1 .tessaly-primary').waitFor();
    return { ...opened, captcha };
  }

  const policies = [
    { name: 'strict', policy: strictPolicy },
    { name: 'narrowest', policy: narrowestPolicy },
  ];
  for (const { name, policy } of policies) {
    test(`passes a picture captcha with its proof of work and then the audio challenge, with no violation (${name} policy)`, async () => {
      const opened = await open(`/${name}.html`, policy(service.url));
      const { page, captcha, pageErrors, close } = opened;
      try {
        assert.ok(captcha.pow, 'the example settings ask for work, which the worker does under the policy');
        const selection = await rightSelection(captcha.id);
        for (const [i, on] of selection.entries()) {
          if (on) await page.getByRole('button', { name: `Picture ${i + 1} of ${selection.length}` }).click();
        }
        const posted = page.waitForRequest((r) => r.url() === `${service.url}/answer`);
        await page.getByRole('button', { name: 'Verify' }).click();
        assert.equal(typeof JSON.parse((await posted).postData()).nonce, 'string', 'the answer carries the work');
        await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();

        const audioReply = page.waitForResponse((r) => r.url() === `${service.url}/audio?lang=en`);
        await page.getByRole('button', { name: 'Audio challenge' }).click();
        const audio = await (await audioReply).json();
        const audioAt = Date.now();
        await page.getByRole('status').filter({ hasText: /Audio challenge ready/ }).waitFor();
        const player = page.locator('audio');
        assert.match(await player.getAttribute('src'), /^blob:/);
        await player.evaluate((a) => a.play().then(() => a.pause()));
        await page.getByRole('textbox', { name: 'Type the digits you hear' }).fill(await digitsOf(audio.id));
        // The least answer time is counted in whole seconds: two have passed.
        await new Promise((r) => setTimeout(r, Math.max(0, audioAt + 2000 - Date.now())));
        await page.getByRole('button', { name: 'Verify' }).click();
        await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
        assert.equal(await page.locator('input[type=hidden][name=captchaid]').inputValue(), audio.id);

        assert.deepEqual(await violationsOf(opened), none);
        assert.deepEqual(pageErrors, []);
      } finally {
        await close();
      }
    });
  }

  // Each blob: of the narrowest policy is needed: without it the widget
  // fails where it uses it, and the test sees the violation in all three ways.
  const narrowed = [
    {
      name: 'without blob: in worker-src the proof-of-work worker is refused',
      from: 'worker-src blob:', to: "worker-src 'self'",
      act: (page) => page.getByRole('button', { name: 'Verify' }).click(),
      alert: /went wrong/,
      reports: ['worker-src blob'],
    },
    {
      name: 'without blob: in media-src the recording is refused',
      from: 'media-src blob:', to: (service) => `media-src ${service}`,
      act: (page) => page.getByRole('button', { name: 'Audio challenge' }).click(),
      alert: /recording could not be loaded/,
      reports: ['media-src blob'],
    },
  ];
  for (const c of narrowed) {
    test(`catches a violation: ${c.name}, and the widget says so`, async () => {
      const to = typeof c.to === 'function' ? c.to(service.url) : c.to;
      const opened = await open(`/narrowed-${c.from.split('-')[0]}.html`, narrowestPolicy(service.url).replace(c.from, to));
      const { page, close } = opened;
      try {
        await c.act(page);
        await page.getByRole('alert').filter({ hasText: c.alert }).waitFor();
        const found = await violationsOf(opened);
        assert.deepEqual(found.reports, c.reports);
        assert.deepEqual(found.events.map((v) => `${v.directive} ${v.blocked}`), c.reports);
        assert.equal(found.console.length, c.reports.length, found.console.join('\n'));
      } finally {
        await close();
      }
    });
  }
});

// The README's page of step 2, shortened, with widget.js at `service` and
// its script tag as `script`: when widget.js cannot load, the paragraph
// says why the form cannot be sent.
const fallbackPage = (service, script) => `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Strict page</title>
<script src="/listen.js"></script>
<link rel="stylesheet" href="${service}/widget.css">${script}</head>
<body><main><h1>Sign up</h1><form action="#" method="post">
<div class="tessaly" data-field="captchaid" data-audio="true">
<p class="tessaly-fallback" hidden>The captcha could not be loaded, so this form cannot be sent just now.</p>
</div><button type="submit">Sign up</button></form></main></body></html>`;

describe('the fallback text under a strict Content-Security-Policy when widget.js cannot load', options, () => {
  const cases = [
    {
      name: 'the site\'s own widget-fallback.js shows it, with no violation',
      script: (service) => `<script src="${service}/widget.js" defer></script><script src="/widget-fallback.js" defer></script>`,
      shown: true,
      reports: [],
    },
    {
      // Why a page under such a policy needs the file: the inline handler is refused.
      name: 'an inline onerror on the script tag is refused and leaves it hidden',
      script: (service) => `<script src="${service}/widget.js" defer
        onerror="document.querySelectorAll('.tessaly-fallback').forEach((p) => { p.hidden = false; })"></script>`,
      shown: false,
      reports: ['script-src-attr inline'],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const closed = `http://127.0.0.1:${await freePort()}`;
      const path = `/fallback-${c.shown}.html`;
      const opened = await openPage(path, fallbackPage(closed, c.script(closed)), strictPolicy(closed));
      const { page, pageErrors, close } = opened;
      try {
        await page.goto(`${site.url}${path}`);
        const fallback = page.locator('.tessaly-fallback');
        if (c.shown) await fallback.waitFor({ state: 'visible' });
        else await site.reportCame((r) => r['effective-directive'] === 'script-src-attr');
        await page.waitForFunction(() => document.readyState === 'complete');
        assert.equal(await fallback.isVisible(), c.shown);
        const found = await violationsOf(opened);
        assert.deepEqual(found.reports, c.reports);
        assert.equal(found.events.length, c.reports.length, JSON.stringify(found.events));
        assert.deepEqual(pageErrors, []);
      } finally {
        await close();
      }
    });
  }
});

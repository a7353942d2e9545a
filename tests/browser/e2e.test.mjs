// End-to-end test of the demo page and its widget: the real service, the page on another origin and headless Chromium.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import {
  launchChromium, run, serveFolder, serviceFolder as makeServiceFolder, startService, stopAll, testEnvironment,
} from './harness.mjs';

const { binary, imagegen, mongo, missing } = testEnvironment();

const webFolder = fileURLToPath(new URL('../../web', import.meta.url));
const outputFolder = fileURLToPath(new URL('./output', import.meta.url));
const kTestTimeoutMs = 180000;
const kPictures = [1, 2, 3, 4, 5, 6];

let work;
let demoImages;
let site;
let browser;

// A working folder for one service, holding the demo categories that `keep` accepts.
function serviceFolder(name, keep) {
  return makeServiceFolder(work, demoImages, name, keep);
}

// Opens the page against `service`; resolves once the captcha is on show,
// with the page and the captcha as the service sent it.
async function openPage(service, query = '', prepare = async () => {}) {
  const context = await browser.newContext({ viewport: { width: 560, height: 760 } });
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  await prepare(page);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e));
  const captchaReply = page.waitForResponse((r) => r.url() === `${service.url}/captcha`);
  await page.goto(`${site.url}/?api=${encodeURIComponent(service.url)}${query}`);
  const captcha = await (await captchaReply).json();
  await page.getByRole('button', { name: 'Verify' }).waitFor();
  return { page, captcha, pageErrors, close: () => context.close() };
}

const picture = (page, n) => page.getByRole('button', { name: `Picture ${n} of 6`, exact: true });

const hiddenField = (page) => page.locator('input[type=hidden][name=captchaid]').inputValue();
const eventLog = (page) => page.locator('#events li').allTextContents();

async function pressedStates(page) {
  return Promise.all(kPictures.map((n) => picture(page, n).getAttribute('aria-pressed')));
}

// Submits, and resolves to the verdict's text and the request that carried the answer.
async function submit(page, serviceUrl) {
  const posted = page.waitForRequest((r) => r.url() === `${serviceUrl}/answer`);
  await page.getByRole('button', { name: 'Verify' }).click();
  const status = page.getByRole('status');
  await page.waitForFunction(() => {
    const said = document.querySelector('[role=status]').textContent;
    return document.querySelector('[role=alert]').textContent !== '' || (said !== '' && !said.startsWith('Checking'));
  });
  assert.equal(await page.getByRole('alert').textContent(), '', 'the answer got no verdict');
  return { verdict: (await status.textContent()).trim(), className: await status.getAttribute('class'), request: await posted };
}

before(async () => {
  if (missing.length) return;
  work = mkdtempSync(join(tmpdir(), 'tessaly-e2e-'));
  demoImages = join(work, 'demo');
  await run(imagegen, [demoImages, '--demo']);
  mkdirSync(outputFolder, { recursive: true });
  site = await serveFolder(webFolder);
  browser = await launchChromium(chromium);
});

after(async () => {
  await browser?.close();
  await site?.close();
  await stopAll();
  if (work) rmSync(work, { recursive: true, force: true });
});

const options = { skip: missing.length ? `needs ${missing.join(', ')}` : false, timeout: kTestTimeoutMs };

describe('the demo page with only leopard pictures', options, () => {
  let service;
  before(async () => {
    service = await startService({ binary, mongo, dir: serviceFolder('only-leopard', (c) => c === 'leopard') });
  });
  after(() => service?.stop());

  test('shows the question and six pictures that have actually loaded', async () => {
    const { page, captcha, pageErrors, close } = await openPage(service);
    try {
      assert.equal(captcha.imgs.length, 6);
      assert.equal(await page.locator('.tessaly-question').textContent(), 'Select every picture of a leopard');
      assert.match(await page.locator('.tessaly-hint').textContent(), /show no leopard at all: then select nothing/);
      assert.match(await page.getByRole('status').textContent(), /^Captcha ready\. Select every picture of a leopard\.$/);
      const images = page.getByRole('group').locator('img');
      assert.equal(await images.count(), 6);
      const loaded = await images.evaluateAll((imgs) =>
        imgs.map((img) => ({ alt: img.alt, complete: img.complete, width: img.naturalWidth, src: img.src })));
      loaded.forEach((img, i) => {
        assert.equal(img.alt, `Picture ${i + 1} of 6`);
        assert.ok(img.complete && img.width > 0, `picture ${i + 1} has not loaded: ${JSON.stringify(img)}`);
        assert.equal(img.src, `${service.url}/image/${captcha.imgs[i]}`);
      });
      assert.deepEqual(await pressedStates(page), Array(6).fill('false'));
      // A browser asks for the page's icon (headless Chromium does not): it is there.
      const icon = await page.locator('link[rel=icon]').getAttribute('href');
      assert.ok(icon, 'the page names no icon, so browsers ask for /favicon.ico');
      const iconReply = await page.request.get(new URL(icon, page.url()).href);
      assert.equal(iconReply.status(), 200);
      assert.equal(iconReply.headers()['content-type'], 'image/svg+xml');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('selecting all six by mouse and keyboard and submitting passes and hands the identifier to the form', async () => {
    const { page, captcha, pageErrors, close } = await openPage(service);
    try {
      // A second click clears a picture again.
      await picture(page, 1).click();
      await picture(page, 1).click();
      assert.equal(await picture(page, 1).getAttribute('aria-pressed'), 'false');
      for (const n of [1, 2, 3]) await picture(page, n).click();
      // Pictures are reached with Tab and toggled with Space or Enter.
      await picture(page, 3).focus();
      for (const key of ['Space', 'Space', 'Enter']) {
        await page.keyboard.press('Tab');
        await page.keyboard.press(key);
      }
      assert.deepEqual(await pressedStates(page), Array(6).fill('true'));

      assert.equal(await hiddenField(page), '', 'the field before the verdict');
      const { verdict, className } = await submit(page, service.url);
      assert.match(verdict, /^Correct/);
      assert.match(className, /\bsuccess\b/);
      assert.equal(await hiddenField(page), captcha.id);
      assert.deepEqual(await eventLog(page), [`tessaly:passed ${JSON.stringify({ field: 'captchaid', captchaid: captcha.id, kind: 'picture' })}`]);
      await page.getByRole('button', { name: 'Send the form' }).click();
      assert.equal(await page.locator('#sent').textContent(), `The form would send captchaid=${captcha.id}.`);
      await page.screenshot({ path: join(outputFolder, 'solved.png') });
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('error replies show a message and never a broken grid', async (t) => {
    const cases = [
      { name: 'the captcha reply is 503', route: '/captcha', status: 503, body: 'no images available\n',
        alert: /no pictures to show/, grid: false },
      { name: 'the captcha reply is 500', route: '/captcha', status: 500, body: 'captcha could not be made\n',
        alert: /could not make a captcha \(error 500\)/, grid: false },
      { name: 'the captcha reply is not a captcha', route: '/captcha', status: 200, body: '{"id":"x"}\n',
        alert: /cannot read/, grid: false },
      { name: 'the third picture is 404', route: '/image/', status: 404, body: 'image not found\n', picture: 3,
        alert: /Picture 3 of 6 could not be loaded/, grid: false },
      { name: 'the answer reply is 500', route: '/answer', status: 500, body: 'failed\n',
        alert: /answer could not be checked \(error 500\)/, grid: true },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const context = await browser.newContext();
        context.setDefaultTimeout(20000);
        try {
          const page = await context.newPage();
          const captcha = c.picture && page.waitForResponse((r) => r.url() === `${service.url}/captcha`)
            .then((r) => r.json());
          await page.route((url) => url.href.startsWith(service.url + c.route), async (route) => {
            if (c.picture && route.request().url() !== `${service.url}/image/${(await captcha).imgs[c.picture - 1]}`) {
              return route.continue();
            }
            return route.fulfill({
              status: c.status,
              headers: { 'Access-Control-Allow-Origin': site.url, 'Content-Type': 'text/plain; charset=utf-8' },
              body: c.body,
            });
          });
          await page.goto(`${site.url}/?api=${encodeURIComponent(service.url)}`);
          if (c.route === '/answer') await page.getByRole('button', { name: 'Verify' }).click();
          const alert = page.getByRole('alert').filter({ hasText: /\S/ });
          await alert.waitFor();
          assert.match(await alert.textContent(), c.alert);
          assert.equal(await page.getByRole('status').textContent(), '');
          assert.equal(await picture(page, 1).isVisible(), c.grid);
          const verify = page.getByRole('button', { name: 'Verify' });
          assert.equal((await verify.isVisible()) && (await verify.isEnabled()), c.grid);
          assert.ok(await page.getByRole('button', { name: 'New captcha' }).isVisible());
        } finally {
          await context.close();
        }
      });
    }
  });
});

describe('the demo page with no leopard pictures', options, () => {
  let service;
  before(async () => {
    service = await startService({ binary, mongo, dir: serviceFolder('no-leopard', (c) => c !== 'leopard') });
  });
  after(() => service?.stop());

  test('submitting with nothing selected shows success', async () => {
    const { page, pageErrors, close } = await openPage(service);
    try {
      const { verdict, className } = await submit(page, service.url);
      assert.match(verdict, /^Correct/);
      assert.match(className, /\bsuccess\b/);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('selecting one picture fails, says so, and loads a new captcha by itself', async () => {
    const { page, captcha, pageErrors, close } = await openPage(service);
    try {
      await picture(page, 2).click();
      const next = page.waitForResponse((r) => r.url() === `${service.url}/captcha`);
      const { verdict, className, request } = await submit(page, service.url);
      assert.match(verdict, /^Not quite/);
      assert.doesNotMatch(className, /\bsuccess\b/);

      // The answer goes out as a simple request, with the selection in picture order.
      assert.equal(request.method(), 'POST');
      assert.match(request.headers()['content-type'], /^text\/plain\b/);
      assert.deepEqual(JSON.parse(request.postData()), { captchaid: captcha.id, selection: [0, 1, 0, 0, 0, 0] });

      const fresh = await (await next).json();
      assert.notEqual(fresh.id, captcha.id);
      await page.getByRole('status').filter({ hasText: /Captcha ready/ }).waitFor();
      assert.match(await page.getByRole('status').textContent(), /^Not quite.*Here is a new captcha\. Captcha ready\./);
      await page.screenshot({ path: join(outputFolder, 'failed.png') });
      assert.deepEqual(await pressedStates(page), Array(6).fill('false'));
      assert.equal(await hiddenField(page), '');
      assert.deepEqual(await eventLog(page), [`tessaly:failed ${JSON.stringify({ field: 'captchaid', captchaid: captcha.id, kind: 'picture' })}`]);
      // The question has the focus, so that a screen reader reads the new captcha.
      assert.equal(await page.evaluate(() => document.activeElement?.className), 'tessaly-question');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

describe('the demo page with several questions', options, () => {
  let service;
  before(async () => {
    service = await startService({
      binary, mongo, dir: serviceFolder('questions', () => true),
      settings: { questions: 'cat,car', balancedDraw: 'true' },
    });
  });
  after(() => service?.stop());

  test('shows the question each captcha asks, not a fixed one', async () => {
    for (let i = 0; i < 3; i++) {
      const { page, captcha, pageErrors, close } = await openPage(service);
      try {
        assert.ok(['cat', 'car'].includes(captcha.question), captcha.question);
        assert.equal(await page.locator('.tessaly-question').textContent(), `Select every picture of a ${captcha.question}`);
        assert.match(await page.locator('.tessaly-hint').textContent(), new RegExp(`show no ${captcha.question} at all`));
        assert.deepEqual(pageErrors, []);
      } finally {
        await close();
      }
    }
    // In German, by the name the widget's table gives the category.
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const reply = page.waitForResponse((r) => r.url() === `${service.url}/captcha`);
      await page.goto(`${site.url}/?api=${encodeURIComponent(service.url)}&lang=de`);
      const captcha = await (await reply).json();
      await page.getByRole('button', { name: 'Prüfen' }).waitFor();
      const named = { cat: 'einer Katze', car: 'einem Auto' }[captcha.question];
      assert.equal(await page.locator('.tessaly-question').textContent(), `Wählen Sie jedes Bild mit ${named}`);
    } finally {
      await context.close();
    }
  });
});

describe('the demo page when the service stops', options, () => {
  let service;
  before(async () => {
    service = await startService({ binary, mongo, dir: serviceFolder('stopped', () => true) });
  });
  after(() => service?.stop());

  test('clicking New captcha shows the error message and no grid', async () => {
    const { page, pageErrors, close } = await openPage(service);
    try {
      await service.stop();
      await page.getByRole('button', { name: 'New captcha' }).click();
      const alert = page.getByRole('alert').filter({ hasText: /\S/ });
      await alert.waitFor();
      assert.match(await alert.textContent(), new RegExp(`service at ${service.url} cannot be reached`));
      assert.equal(await page.locator('img').count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Verify' }).isVisible(), false);
      await page.screenshot({ path: join(outputFolder, 'unreachable.png') });
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

// Posts an answer from the test itself, as a replaying client would; resolves to the verdict.
async function postAnswer(serviceUrl, body) {
  const reply = await fetch(`${serviceUrl}/answer`, { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body });
  return (await reply.text()).trim();
}

describe('the demo page with single-use captchas', options, () => {
  let service;
  before(async () => {
    service = await startService({
      binary, mongo, dir: serviceFolder('answer-once', (c) => c === 'leopard'), settings: { answerOnce: 'true' },
    });
  });
  after(() => service?.stop());

  test('a right answer passes once, its replay is false, and a new captcha is offered', async () => {
    const { page, pageErrors, close } = await openPage(service);
    try {
      for (const n of kPictures) await picture(page, n).click();
      const { verdict, className, request } = await submit(page, service.url);
      assert.match(verdict, /^Correct/);
      assert.match(className, /\bsuccess\b/);
      // The pictures of a passed captcha can no longer be changed.
      assert.equal(await picture(page, 1).isDisabled(), true);
      assert.equal(await page.getByRole('button', { name: 'Verify' }).isVisible(), false);

      assert.equal(await postAnswer(service.url, request.postData()), 'false', 'the replayed right answer');

      const next = page.waitForResponse((r) => r.url() === `${service.url}/captcha`);
      await page.getByRole('button', { name: 'New captcha' }).click();
      await next;
      await page.getByRole('button', { name: 'Verify' }).waitFor();
      assert.match(await page.getByRole('status').textContent(), /^Captcha ready\./);
      assert.equal(await hiddenField(page), '', 'a new captcha takes the passed one out of the form');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

describe('the demo page with twelve pictures a captcha', options, () => {
  let service;
  before(async () => {
    service = await startService({
      binary, mongo, dir: serviceFolder('twelve', (c) => c === 'leopard'), settings: { picturesPerCaptcha: '12' },
    });
  });
  after(() => service?.stop());

  test('lays the twelve out four a row and a whole selection passes', async () => {
    const { page, captcha, pageErrors, close } = await openPage(service);
    try {
      assert.equal(captcha.imgs.length, 12);
      const tile = (n) => page.getByRole('button', { name: `Picture ${n} of 12`, exact: true });
      const tops = [];
      for (let n = 1; n <= 12; n++) tops.push((await tile(n).boundingBox()).y);
      assert.equal(new Set(tops).size, 3, `rows at ${tops}`);
      assert.deepEqual(tops.slice(0, 4), Array(4).fill(tops[0]));
      for (let n = 1; n <= 12; n++) await tile(n).click();
      const { verdict, className, request } = await submit(page, service.url);
      assert.match(verdict, /^Correct/);
      assert.match(className, /\bsuccess\b/);
      assert.deepEqual(JSON.parse(request.postData()).selection, Array(12).fill(1));
      await page.screenshot({ path: join(outputFolder, 'twelve.png') });
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

describe('the demo page with a short captcha lifetime', options, () => {
  let service;
  before(async () => {
    service = await startService({
      binary, mongo, dir: serviceFolder('short-lifetime', (c) => c !== 'leopard'), settings: { captchaLifetime: '4s' },
    });
  });
  after(() => service?.stop());

  test('a captcha the service expired is judged false, the widget says it may have expired and loads another', async () => {
    // A widget that knows the lifetime replaces the captcha before the
    // service would expire it; this one is kept from knowing it, as with a
    // service that does not say it, or a page asleep past its deadline.
    const { page, captcha, pageErrors, close } = await openPage(service, '', (p) => p.route(`${service.url}/captcha`, async (route) => {
      const reply = await route.fetch();
      const { expiresIn, ...rest } = await reply.json();
      assert.equal(expiresIn, 4, 'the service says the lifetime');
      await route.fulfill({ response: reply, body: JSON.stringify(rest) });
    }));
    try {
      // With no leopard anywhere, nothing selected is the right answer: it
      // stays right until the captcha expires, which the test waits for.
      // The lifetime leaves a slow (sanitizer) build time to show the pictures.
      const right = JSON.stringify({ captchaid: captcha.id, selection: [0, 0, 0, 0, 0, 0] });
      const deadline = Date.now() + 20000;
      while ((await postAnswer(service.url, right)) === 'true') {
        assert.ok(Date.now() < deadline, 'the captcha never expired');
        await new Promise((r) => setTimeout(r, 100));
      }
      const next = page.waitForResponse((r) => r.url() === `${service.url}/captcha`);
      const { verdict } = await submit(page, service.url);
      assert.match(verdict, /^Not quite/);
      assert.match(verdict, /expired/);
      assert.notEqual((await (await next).json()).id, captcha.id);
      await page.getByRole('button', { name: 'Verify' }).waitFor();
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

// Leading zero bits of SHA-256(salt ‖ nonce), by Node's own hash.
function zeroBits(salt, nonce) {
  let bits = 0;
  for (const byte of createHash('sha256').update(salt + nonce).digest()) {
    if (byte === 0) {
      bits += 8;
      continue;
    }
    return bits + Math.clz32(byte) - 24;
  }
  return bits;
}

describe('the proof-of-work search', () => {
  test('finds nonces that Node\'s own SHA-256 confirms, split between searchers', () => {
    const { sha256, findNonce } = createRequire(import.meta.url)('../../web/pow-worker.js');
    const hex = (words) => Array.from(words, (w) => (w >>> 0).toString(16).padStart(8, '0')).join('');
    for (const text of ['', 'abc', 'x'.repeat(55), 'x'.repeat(56), 'y'.repeat(200)]) {
      assert.equal(hex(sha256(Array.from(text, (c) => c.charCodeAt(0)))),
        createHash('sha256').update(text).digest('hex'), `SHA-256 of ${text.length} bytes`);
    }
    for (const bits of [1, 8, 12, 16]) {
      const salt = randomBytes(32).toString('hex');
      const found = findNonce(salt, bits, 0, 1);
      assert.ok(zeroBits(salt, found.nonce) >= bits, `${bits} bits`);
      assert.equal(found.hashes, Number(found.nonce) + 1);
      const third = findNonce(salt, bits, 2, 3);
      assert.equal(Number(third.nonce) % 3, 2);
      assert.ok(zeroBits(salt, third.nonce) >= bits);
    }
  });
});

// The bits the README recommends.
const kRecommendedBits = 18;
// Captchas the wait figures are taken over.
const kWorkSamples = 8;

describe('the demo page with a proof of work', options, () => {
  let service;
  before(async () => {
    service = await startService({
      binary, mongo, dir: serviceFolder('proof-of-work', (c) => c === 'leopard'),
      settings: { proofOfWork: String(kRecommendedBits), answerOnce: 'true' },
    });
  });
  after(() => service?.stop());

  // The search for `pow` in a worker of the page, started from the
  // service's script as the widget starts it: milliseconds to the nonce.
  const searchMs = (page, pow) => page.evaluate(async ({ api, pow }) => {
    const script = await (await fetch(`${api}/pow-worker.js`)).text();
    const worker = new Worker(URL.createObjectURL(new Blob([script], { type: 'text/javascript' })));
    const started = performance.now();
    await new Promise((resolve) => {
      worker.onmessage = resolve;
      worker.postMessage(pow);
    });
    worker.terminate();
    return performance.now() - started;
  }, { api: service.url, pow });

  test('the work is done while the person looks, and the answer carries a nonce that passes', async () => {
    const { page, captcha, pageErrors, close } = await openPage(service);
    try {
      assert.equal(captcha.pow.bits, kRecommendedBits);
      assert.match(captcha.pow.salt, /^[0-9a-f]{64}$/);
      const work = [];
      const waits = [];
      let current = captcha;
      for (let i = 0; i < kWorkSamples; i++) {
        // A person who answers the moment the grid shows: the worst case.
        for (const n of kPictures) await picture(page, n).click();
        const clicked = Date.now();
        const { verdict, request } = await submit(page, service.url);
        assert.match(verdict, /^Correct/);
        const body = JSON.parse(request.postData());
        assert.equal(body.captchaid, current.id);
        assert.ok(zeroBits(current.pow.salt, body.nonce) >= kRecommendedBits, 'the nonce shows the work');
        waits.push(Number(request.timing().startTime) > 0 ? request.timing().startTime - clicked : 0);
        work.push(await searchMs(page, current.pow));
        const next = page.waitForResponse((r) => r.url() === `${service.url}/captcha`);
        await page.getByRole('button', { name: 'New captcha' }).click();
        current = await (await next).json();
        await page.getByRole('button', { name: 'Verify' }).waitFor();
      }
      const sorted = (xs) => [...xs].sort((a, b) => a - b).map((x) => Math.max(0, x).toFixed(0));
      console.log(`proof of work at ${kRecommendedBits} bits in Chromium, one worker: ` +
        `search ms ${sorted(work).join(' ')}; Verify to answer sent, answering at once, ms ${sorted(waits).join(' ')}`);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('an answer without the nonce is false, as a bot that skips the work gets', async () => {
    const { captcha, close } = await openPage(service);
    try {
      const selection = Array(6).fill(1);
      assert.equal(await postAnswer(service.url, JSON.stringify({ captchaid: captcha.id, selection })), 'false');
      assert.equal(await postAnswer(service.url, JSON.stringify({ captchaid: captcha.id, selection, nonce: '1' })),
        zeroBits(captcha.pow.salt, '1') >= kRecommendedBits ? 'true' : 'false');
    } finally {
      await close();
    }
  });
});

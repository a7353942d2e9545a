// The widget on host pages of its own: accessibility (axe, keyboard only, focus ring, live region), languages, several widgets, its own lifetime.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { MongoClient } from 'mongodb';
import { chromium } from 'playwright-core';

import {
  freePort, launchChromium, run, serveFolder, serviceFolder, startService, stopAll, testEnvironment,
} from './harness.mjs';

const { binary, imagegen, mongo, missing } = testEnvironment();
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const webFolder = fileURLToPath(new URL('../../web', import.meta.url));
const recommendedConfig = fileURLToPath(new URL('../../examples/serverConfig.json', import.meta.url));
const readme = fileURLToPath(new URL('../../README.md', import.meta.url));

// The README's page snippet (the indented block after "**2. The page.**"),
// loading the widget from `serviceUrl`, as a whole page.
function readmePage(serviceUrl) {
  const text = readFileSync(readme, 'utf8');
  const after = text.slice(text.indexOf('**2. The page.**'));
  const block = /\n\n((?: {4}.*\n|\n)+)/.exec(after)[1].replace(/^ {4}/gm, '').trim();
  const snippet = block.replaceAll('https://captcha.example.org', serviceUrl);
  assert.ok(snippet.includes('<head>') && snippet.includes('<form'), snippet);
  return `<!doctype html><html lang="en">${snippet
    .replace('<head>', '<head><meta charset="utf-8"><title>Sign up</title>')
    .replace('<body>', '<body><main><h1>Sign up</h1>')
    .replace('</body>', '</main></body>')}</html>`;
}
const outputFolder = fileURLToPath(new URL('./output', import.meta.url));
const kTestTimeoutMs = 180000;
const kPictures = [1, 2, 3, 4, 5, 6];

let work;
let demoImages;
let pages;
let browser;
// Every axe result of this run, by state, written to output/axe.json for the record.
const axeRecord = {};

// A host page: a sign-up form per widget, each with an e-mail field before
// the widget and a send button after it. `widgets` holds the data-
// attributes of each widget; `script` is where widget.js comes from.
function hostPage({ lang = 'en', widgets, script = 'widget.js', style = 'widget.css' }) {
  const forms = widgets.map((attrs, i) => {
    const data = Object.entries(attrs).map(([k, v]) => ` data-${k}="${v}"`).join('');
    return `<form id="form${i + 1}" action="#" aria-label="Sign-up ${i + 1}">
      <label for="email${i + 1}">E-mail</label> <input id="email${i + 1}" name="email" type="email">
      <div class="tessaly" id="widget${i + 1}"${data}></div>
      <button type="submit">Send ${i + 1}</button>
    </form>`;
  });
  return `<!doctype html><html lang="${lang}"><head><meta charset="utf-8"><title>Host page</title>
    <link rel="stylesheet" href="${style}"><script src="${script}" defer></script></head>
    <body><main><h1>Sign up</h1>${forms.join('\n')}</main></body></html>`;
}

// Writes `html` as a page of the host site and resolves to its URL.
function publish(name, html) {
  writeFileSync(join(pages.folder, name), html);
  return `${pages.url}/${name}`;
}

// `colorScheme`: what the page's prefers-color-scheme says.
async function newPage({ colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport: { width: 560, height: 900 }, colorScheme });
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e));
  return { page, pageErrors, close: () => context.close() };
}

// Opens `url` and resolves once every widget of it shows its captcha, with the captchas as the service sent them.
async function openWidgets(page, url, service, count = 1) {
  const replies = [];
  page.on('response', (r) => {
    if (r.url() === `${service.url}/captcha`) replies.push(r.json().catch(() => null));
  });
  await page.goto(url);
  for (let i = 1; i <= count; i++) await page.locator(`#widget${i} .tessaly-primary`).waitFor();
  return Promise.all(replies);
}

const inWidget = (page, n) => page.locator(`#widget${n}`);
const picture = (scope, n) => scope.getByRole('button', {
  name: new RegExp(`^((Picture|Bild|Imagem|Image) ${n} (of|von|av|de|sur) 6|第 ${n} 张图片，共 6 张|画像 ${n}/6)$`),
});
const statusText = (scope) => scope.getByRole('status').textContent();
const fieldValue = (page, name) => page.locator(`input[type=hidden][name=${name}]`).inputValue();

// Runs axe over the whole page; records the result under `state` and
// fails with the rule, the element and axe's text of every violation.
async function assertNoViolations(page, state) {
  await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(() => window.axe.run(document));
  axeRecord[state] = {
    violations: result.violations.length,
    passes: result.passes.length,
    incomplete: result.incomplete.map((r) => r.id),
  };
  const found = result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => `${n.target.join(' ')} (${n.failureSummary})`).join('; ')}`);
  assert.deepEqual(found, [], `axe found violations ${state}`);
}

// The contrast ratio of two CSS colours of the form rgb(r, g, b).
function contrast(a, b) {
  const luminance = (css) => {
    const [r, g, bl] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

before(async () => {
  if (missing.length) return;
  work = mkdtempSync(join(tmpdir(), 'tessaly-widget-'));
  demoImages = join(work, 'demo');
  await run(imagegen, [demoImages, '--demo']);
  mkdirSync(outputFolder, { recursive: true });
  const folder = join(work, 'site');
  mkdirSync(folder);
  for (const f of ['widget.js', 'widget.css']) copyFileSync(join(webFolder, f), join(folder, f));
  pages = { folder, ...(await serveFolder(folder)) };
  browser = await launchChromium(chromium);
});

after(async () => {
  await browser?.close();
  await pages?.close();
  await stopAll();
  if (Object.keys(axeRecord).length) writeFileSync(join(outputFolder, 'axe.json'), `${JSON.stringify(axeRecord, null, 2)}\n`);
  if (work) rmSync(work, { recursive: true, force: true });
});

const options = { skip: missing.length ? `needs ${missing.join(', ')}` : false, timeout: kTestTimeoutMs };

describe('the widget against a service with only leopard pictures', options, () => {
  let service;
  before(async () => {
    service = await startService({
      binary, mongo, dir: serviceFolder(work, demoImages, 'widget-leopard', (c) => c === 'leopard'), settings: { widget: 'true' },
    });
  });
  after(() => service?.stop());

  test('is solved with the keyboard alone, in the order pictures, Verify, audio switch, new captcha', async () => {
    const { page, pageErrors, close } = await newPage();
    try {
      const url = publish('keyboard.html', hostPage({ widgets: [{ api: service.url, field: 'captchaid', audio: 'true' }] }));
      const [captcha] = await openWidgets(page, url, service);
      await page.locator('#email1').focus();
      const order = [];
      for (let i = 0; i < 10; i++) {
        await page.keyboard.press('Tab');
        order.push(await page.evaluate(() => document.activeElement.getAttribute('aria-label') ||
          document.activeElement.querySelector('img')?.alt || document.activeElement.textContent));
      }
      assert.deepEqual(order, [...kPictures.map((n) => `Picture ${n} of 6`), 'Verify', 'Audio challenge', 'New captcha', 'Send 1']);

      // Back to the first picture; Space and Enter both toggle.
      for (let i = 0; i < 9; i++) await page.keyboard.press('Shift+Tab');
      for (const n of kPictures) {
        await page.keyboard.press(n % 2 ? 'Space' : 'Enter');
        assert.equal(await picture(page, n).getAttribute('aria-pressed'), 'true', `picture ${n} after its key`);
        await page.keyboard.press('Tab');
      }
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Verify');
      await page.keyboard.press('Enter');
      await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
      assert.equal(await fieldValue(page, 'captchaid'), captcha.id);
      assert.equal(await page.evaluate(() => document.activeElement.className), 'tessaly-question');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('shows a focus ring of at least 3:1 against the widget on every control', async () => {
    const { page, close } = await newPage();
    try {
      const url = publish('focus.html', hostPage({ widgets: [{ api: service.url, audio: 'true' }] }));
      await openWidgets(page, url, service);
      // A selected picture keeps a ring apart from its accent border.
      await picture(page, 2).click();
      await page.locator('#email1').focus();
      const surface = await inWidget(page, 1).evaluate((el) => getComputedStyle(el).backgroundColor);
      for (let i = 0; i < 9; i++) {
        await page.keyboard.press('Tab');
        const ring = await page.evaluate(() => {
          const s = getComputedStyle(document.activeElement);
          return { color: s.outlineColor, style: s.outlineStyle, width: parseFloat(s.outlineWidth), name: document.activeElement.textContent };
        });
        assert.equal(ring.style, 'solid', `the ring of ${ring.name}`);
        assert.ok(ring.width >= 2, `the ring of ${ring.name} is ${ring.width}px wide`);
        const ratio = contrast(ring.color, surface);
        assert.ok(ratio >= 3, `the ring of ${ring.name} has ${ratio.toFixed(2)}:1 against ${surface}`);
        if (i === 1) await page.screenshot({ path: join(outputFolder, 'focus.png') });
      }
    } finally {
      await close();
    }
  });

  test('has no axe violations with a captcha shown, passed, after an error, and in German', async () => {
    const { page, close } = await newPage();
    try {
      const url = publish('axe.html', hostPage({ widgets: [{ api: service.url, field: 'captchaid', audio: 'true' }] }));
      await openWidgets(page, url, service);
      await assertNoViolations(page, 'with a captcha shown');
      for (const n of kPictures) await picture(page, n).click();
      await page.getByRole('button', { name: 'Verify' }).click();
      await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
      await assertNoViolations(page, 'after a right answer');
      // The audio switch against a service without the audio challenge: an error.
      await page.getByRole('button', { name: 'Audio challenge' }).click();
      await page.getByRole('alert').filter({ hasText: /not available/ }).waitFor();
      await assertNoViolations(page, 'after an error');

      const german = publish('axe-de.html', hostPage({ lang: 'de-DE', widgets: [{ api: service.url }] }));
      await openWidgets(page, german, service);
      assert.equal(await page.locator('.tessaly-question').textContent(), 'Wählen Sie jedes Bild mit einem Leoparden');
      assert.match(await page.locator('.tessaly-hint').textContent(), /Manche Captchas zeigen gar kein Bild mit einem Leoparden/);
      assert.equal(await page.getByRole('button', { name: 'Prüfen' }).count(), 1);
      await assertNoViolations(page, 'in German');
      await page.screenshot({ path: join(outputFolder, 'german.png') });

      // The page the README tells a site to write, as written there.
      await page.goto(publish('readme.html', readmePage(service.url)));
      await page.locator('.tessaly .tessaly-primary').waitFor();
      assert.equal(await page.locator('form .tessaly input[type=hidden][name=captchaid]').count(), 1);
      assert.equal(await page.locator('.tessaly-fallback').count(), 0, 'the widget removes the fallback');
      await assertNoViolations(page, 'on the README\'s page');
    } finally {
      await close();
    }
  });

  // data-theme against the system's colour scheme: the widget's surface,
  // dark or light, and axe (its contrast rule included) with a captcha
  // shown, a picture selected, after a right answer and after an error.
  const themes = [
    { theme: 'dark', scheme: 'light', dark: true },
    { theme: 'auto', scheme: 'dark', dark: true },
    { theme: 'auto', scheme: 'light', dark: false },
    { theme: 'light', scheme: 'dark', dark: false },
    { theme: null, scheme: 'dark', dark: false },
  ];
  test('has no axe violations in each theme, dark or light as data-theme and the system ask', async () => {
    for (const { theme, scheme, dark } of themes) {
      const state = `data-theme ${theme ?? 'unset'} under a ${scheme} system`;
      const { page, pageErrors, close } = await newPage({ colorScheme: scheme });
      try {
        const attrs = { api: service.url, audio: 'true', ...(theme ? { theme } : {}) };
        const url = publish(`theme-${theme}-${scheme}.html`, hostPage({ widgets: [attrs] }));
        await openWidgets(page, url, service);
        const surface = await inWidget(page, 1).evaluate((el) => getComputedStyle(el).backgroundColor);
        assert.equal(contrast(surface, 'rgb(0, 0, 0)') < contrast(surface, 'rgb(255, 255, 255)'), dark,
          `${state}: the surface ${surface}`);
        await picture(page, 1).click();
        await assertNoViolations(page, `${state}, a picture selected`);
        if (theme === 'dark') await page.screenshot({ path: join(outputFolder, 'dark.png') });
        for (const n of kPictures.slice(1)) await picture(page, n).click();
        await page.getByRole('button', { name: 'Verify' }).click();
        await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
        await assertNoViolations(page, `${state}, after a right answer`);
        await page.getByRole('button', { name: 'Audio challenge' }).click();
        await page.getByRole('alert').filter({ hasText: /not available/ }).waitFor();
        await assertNoViolations(page, `${state}, after an error`);
        assert.deepEqual(pageErrors, [], state);
      } finally {
        await close();
      }
    }
  });

  test('follows a data-theme changed after it has rendered', async () => {
    const { page, close } = await newPage();
    try {
      await openWidgets(page, publish('theme-change.html', hostPage({ widgets: [{ api: service.url }] })), service);
      const widget = inWidget(page, 1);
      const surface = () => widget.evaluate((el) => getComputedStyle(el).backgroundColor);
      assert.equal(await surface(), 'rgb(255, 255, 255)');
      await widget.evaluate((el) => el.setAttribute('data-theme', 'dark'));
      assert.equal(await surface(), 'rgb(23, 28, 39)');
      await widget.evaluate((el) => el.setAttribute('data-theme', 'light'));
      assert.equal(await surface(), 'rgb(255, 255, 255)');
    } finally {
      await close();
    }
  });

  test('follows a change of lang or data-lang after load in place: the same captcha, its selection, the new texts', async () => {
    const { page, pageErrors, close } = await newPage();
    try {
      const url = publish('languages.html', hostPage({ lang: 'pt-BR', widgets: [{ api: service.url, field: 'captchaid' }] }));
      const captchaRequests = [];
      page.on('request', (r) => {
        if (r.url() === `${service.url}/captcha`) captchaRequests.push(r.url());
      });
      const [captcha] = await openWidgets(page, url, service);
      const widget = inWidget(page, 1);
      const question = widget.locator('.tessaly-question');
      // A regional tag takes its language's table.
      assert.equal(await question.textContent(), 'Selecione todas as imagens com um leopardo');
      assert.equal(await widget.getAttribute('lang'), 'pt');
      await widget.getByRole('button', { name: 'Imagem 1 de 6' }).click();
      await widget.getByRole('button', { name: 'Imagem 2 de 6' }).click();

      // Each change, in the order a page may make them, and what the widget then says.
      const steps = [
        { change: () => document.documentElement.setAttribute('lang', 'zh-Hant'), lang: 'zh',
          question: '请选择所有包含豹子的图片', verify: '验证', picture: '第 1 张图片，共 6 张' },
        { change: () => { document.querySelector('#widget1').dataset.lang = 'fr'; }, lang: 'fr',
          question: 'Sélectionnez chaque image contenant un léopard', verify: 'Vérifier', picture: 'Image 1 sur 6' },
        { change: () => { delete document.querySelector('#widget1').dataset.lang; document.documentElement.lang = 'fi'; },
          lang: 'en', question: 'Select every picture of a leopard', verify: 'Verify', picture: 'Picture 1 of 6' },
        { change: () => document.querySelector('#form1').setAttribute('lang', 'sv-SE'), lang: 'sv',
          question: 'Markera alla bilder med en leopard', verify: 'Kontrollera', picture: 'Bild 1 av 6' },
        { change: () => document.querySelector('#widget1').setAttribute('lang', 'ja'), lang: 'ja',
          question: 'ヒョウが写っている画像をすべて選択してください', verify: '確認', picture: '画像 1/6' },
        { change: () => { document.querySelector('#widget1').dataset.lang = 'de-CH'; }, lang: 'de',
          question: 'Wählen Sie jedes Bild mit einem Leoparden', verify: 'Prüfen', picture: 'Bild 1 von 6' },
      ];
      for (const step of steps) {
        await page.evaluate(step.change);
        await page.waitForFunction((q) => document.querySelector('#widget1 .tessaly-question').textContent === q, step.question);
        assert.equal(await widget.getAttribute('lang'), step.lang);
        assert.equal(await widget.locator('.tessaly-primary').textContent(), step.verify);
        assert.equal(await widget.getByRole('button', { name: step.picture }).getAttribute('aria-pressed'), 'true');
      }
      assert.deepEqual(await Promise.all(kPictures.map((n) => picture(widget, n).getAttribute('aria-pressed'))),
        ['true', 'true', 'false', 'false', 'false', 'false'], 'the selection stays');
      assert.equal(captchaRequests.length, 1, 'no new captcha');
      await assertNoViolations(page, 'after a change of language');

      // The captcha shown since the first load is the one answered.
      for (const n of [3, 4, 5, 6]) await picture(widget, n).click();
      const verdict = page.waitForResponse((r) => r.url() === `${service.url}/answer`);
      await widget.getByRole('button', { name: 'Prüfen' }).click();
      assert.equal((await verdict).request().postDataJSON().captchaid, captcha.id);
      await widget.getByRole('status').filter({ hasText: /^Richtig/ }).waitFor();
      assert.equal(await fieldValue(page, 'captchaid'), captcha.id);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('two widgets on one page, loaded from the service, are answered independently, each into its own form', async () => {
    const { page, pageErrors, close } = await newPage();
    try {
      // The first widget talks to the service its script came from.
      const url = publish('two.html', hostPage({
        widgets: [{ field: 'first' }, { api: service.url, field: 'second', lang: 'de' }],
        script: `${service.url}/widget.js`,
        style: `${service.url}/widget.css`,
      }));
      const captchas = await openWidgets(page, url, service, 2);
      assert.equal(captchas.length, 2);
      assert.notEqual(captchas[0].id, captchas[1].id);
      const [one, two] = [inWidget(page, 1), inWidget(page, 2)];
      // data-lang picks the language of one widget only.
      assert.match(await one.locator('.tessaly-question').textContent(), /^Select every/);
      assert.match(await two.locator('.tessaly-question').textContent(), /^Wählen Sie/);

      const events = page.evaluate(() => new Promise((resolve) => {
        document.addEventListener('tessaly:passed', (e) => resolve({ target: e.target.id, detail: e.detail }), { once: true });
      }));
      for (const n of kPictures) await picture(two, n).click();
      await two.getByRole('button', { name: 'Prüfen' }).click();
      await two.getByRole('status').filter({ hasText: /^Richtig/ }).waitFor();
      const passedWidget = await fieldValue(page, 'second');
      assert.ok(captchas.some((c) => c.id === passedWidget), 'the second form holds one of the two captchas');
      assert.deepEqual(await events, { target: 'widget2', detail: { field: 'second', captchaid: passedWidget, kind: 'picture' } });

      assert.equal(await fieldValue(page, 'first'), '');
      assert.match(await statusText(one), /^Captcha ready/);
      assert.deepEqual(await Promise.all(kPictures.map((n) => picture(one, n).getAttribute('aria-pressed'))), Array(6).fill('false'));
      await picture(one, 1).click();
      await one.getByRole('button', { name: 'Verify' }).click();
      await one.getByRole('status').filter({ hasText: /Not quite.*Captcha ready/ }).waitFor();
      assert.equal(await fieldValue(page, 'second'), passedWidget, 'a failure in one widget leaves the other passed');
      await assertNoViolations(page, 'after a wrong answer, beside a passed widget');
      await page.screenshot({ path: join(outputFolder, 'two-widgets.png'), fullPage: true });
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

describe('the widget with a proof-of-work request in the captcha', options, () => {
  let service;
  before(async () => {
    service = await startService({ binary, mongo, dir: serviceFolder(work, demoImages, 'widget-pow', (c) => c === 'leopard') });
  });
  after(() => service?.stop());

  test('runs the service\'s worker on the pow object and sends its nonce with the answer', async () => {
    const { page, pageErrors, close } = await newPage();
    try {
      // The service's reply with a pow object added, and a worker that
      // answers with a nonce made from what it was given.
      await page.route(`${service.url}/captcha`, async (route) => {
        const reply = await route.fetch();
        const captcha = await reply.json();
        await route.fulfill({ response: reply, body: JSON.stringify({ ...captcha, pow: { difficulty: 3, salt: 'ab' } }) });
      });
      await page.route(`${service.url}/pow-worker.js`, (route) => route.fulfill({
        headers: { 'Access-Control-Allow-Origin': pages.url, 'Content-Type': 'text/javascript' },
        body: 'onmessage = (e) => postMessage({ nonce: `${e.data.salt}-${e.data.difficulty}-${e.data.captchaid}` });',
      }));
      const url = publish('pow.html', hostPage({ widgets: [{ api: service.url, field: 'captchaid' }] }));
      const [captcha] = await openWidgets(page, url, service);
      for (const n of kPictures) await picture(page, n).click();
      const posted = page.waitForRequest((r) => r.url() === `${service.url}/answer`);
      await page.getByRole('button', { name: 'Verify' }).click();
      assert.deepEqual(JSON.parse((await posted).postData()),
        { captchaid: captcha.id, selection: [1, 1, 1, 1, 1, 1], nonce: `ab-3-${captcha.id}` });
      // The service does not know the nonce yet and judges the answer as always.
      await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

describe('the widget under the recommended configuration (examples/serverConfig.json)', options, () => {
  let service;
  let store;
  before(async () => {
    // All of it but the listener and the image folder, which the test sets.
    const { serverIP, serverPort, imgsFolder, ...settings } = JSON.parse(readFileSync(recommendedConfig, 'utf8'));
    service = await startService({
      binary, mongo, dir: serviceFolder(work, demoImages, 'widget-recommended', () => true), settings,
    });
    store = new MongoClient(`mongodb://${mongo}/?directConnection=true`, { serverSelectionTimeoutMS: 5000 });
    await store.connect();
  });
  after(async () => {
    await store?.close();
    await service?.stop();
  });

  // The right selection of captcha `id`, as a test that can read the store finds it.
  async function rightSelection(id) {
    const sol = await store.db(service.database).collection('captchassolutions').findOne({ id });
    return sol.imgssolution.map((category) => (category === sol.question ? 1 : 0));
  }

  test('holds a right answer given at once until the minimum answer time is past, saying it is checking, and passes it', async () => {
    const { page, pageErrors, close } = await newPage();
    try {
      const url = publish('recommended.html', hostPage({ widgets: [{ api: service.url, field: 'captchaid' }] }));
      const replied = page.waitForResponse((r) => r.url() === `${service.url}/captcha`);
      const [captcha] = await openWidgets(page, url, service);
      const timing = (await replied).request().timing();
      const repliedAt = timing.startTime + timing.responseEnd;
      assert.ok(captcha.pow, 'the recommended configuration asks for work');
      assert.equal(captcha.earliestAnswerMs, 2000);
      assert.equal(captcha.expiresIn, 600);
      // The lifetime comes from the captcha: the page sets no data-lifetime.
      assert.match(await page.locator('.tessaly-time').textContent(), /^Time left: (9:5\d|10:00)$/);

      const selection = await rightSelection(captcha.id);
      const count = selection.length;
      for (const [i, on] of selection.entries()) {
        if (on) await page.getByRole('button', { name: `Picture ${i + 1} of ${count}` }).click();
      }
      const posted = page.waitForRequest((r) => r.url() === `${service.url}/answer`);
      const clickedAt = Date.now();
      await page.getByRole('button', { name: 'Verify' }).click();
      assert.equal(await statusText(page), 'Checking your answer…');
      await assertNoViolations(page, 'while an answer waits out the minimum answer time');
      const sent = await posted;
      const sentAt = Date.now();
      assert.deepEqual(JSON.parse(sent.postData()).selection, selection);
      // Sent no sooner than the captcha said, counted from its reply (the
      // browser's clock of the reply, the test's of the request: a little slack).
      assert.ok(sentAt - repliedAt >= captcha.earliestAnswerMs - 250,
        `sent ${sentAt - repliedAt} ms after the captcha came`);
      assert.ok(sentAt >= clickedAt, 'sent after the click');
      await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
      assert.equal(await fieldValue(page, 'captchaid'), captcha.id);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

describe('the widget with a lifetime of its own', options, () => {
  let service;
  before(async () => {
    service = await startService({
      binary, mongo, dir: serviceFolder(work, demoImages, 'widget-lifetime', (c) => c !== 'leopard'),
      settings: { captchaLifetime: '5s' },
    });
  });
  after(() => service?.stop());

  test('shows the time left, then replaces an expired captcha by itself and says so', async () => {
    const { page, pageErrors, close } = await newPage();
    try {
      const url = publish('lifetime.html', hostPage({ widgets: [{ api: service.url, field: 'captchaid', lifetime: '5s' }] }));
      const [first] = await openWidgets(page, url, service);
      assert.match(await page.locator('.tessaly-time').textContent(), /^Time left: 0:0[1-3]$/);
      const expired = page.evaluate(() => new Promise((resolve) => {
        document.addEventListener('tessaly:expired', (e) => resolve(e.detail), { once: true });
      }));
      const next = page.waitForResponse((r) => r.url() === `${service.url}/captcha`);
      const [expiry, reply] = await Promise.all([expired, next]);
      assert.deepEqual(expiry, { field: 'captchaid', captchaid: first.id, passed: false });
      const second = await reply.json();
      assert.notEqual(second.id, first.id);
      await page.getByRole('status').filter({ hasText: /Captcha ready/ }).waitFor();
      assert.match(await statusText(page), /^This captcha has expired\. Here is a new one\. Captcha ready\./);
      await assertNoViolations(page, 'after an expiry');
      await page.screenshot({ path: join(outputFolder, 'expired.png') });

      // A passed captcha that outlives its lifetime leaves the form as well.
      await page.getByRole('button', { name: 'Verify' }).click();
      await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
      assert.equal(await fieldValue(page, 'captchaid'), second.id);
      const passedExpiry = page.evaluate(() => new Promise((resolve) => {
        document.addEventListener('tessaly:expired', (e) => resolve(e.detail), { once: true });
      }));
      assert.deepEqual(await passedExpiry, { field: 'captchaid', captchaid: second.id, passed: true });
      assert.equal(await fieldValue(page, 'captchaid'), '');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

// The settings of examples/serverConfig.json, the configuration users copy, but its address, port and image folder.
function exampleSettings() {
  const all = JSON.parse(readFileSync(fileURLToPath(new URL('../../examples/serverConfig.json', import.meta.url)), 'utf8'));
  const { serverIP, serverPort, imgsFolder, ...rest } = all;
  return rest;
}

describe('the widget with the audio challenge under the example settings', options, () => {
  let service;
  let store;
  before(async () => {
    service = await startService({
      binary, mongo, dir: serviceFolder(work, demoImages, 'widget-audio', () => true),
      settings: { ...exampleSettings(), audioChallenge: 'true' },
    });
    store = new MongoClient(`mongodb://${mongo}/?directConnection=true`, { serverSelectionTimeoutMS: 5000 });
    await store.connect();
  });
  after(async () => {
    await store?.close();
    await service?.stop();
  });

  // The digits the service stored for audio captcha `id`, as a test that can read the store finds them.
  const digitsOf = async (id) => (await store.db(service.database).collection('audiocaptchas').findOne({ id })).digits;

  // Switches to the audio challenge with the keyboard; resolves to the audio captcha as the service sent it.
  async function switchToAudio(page) {
    const reply = page.waitForResponse((r) => r.url() === `${service.url}/audio?lang=en`);
    await page.getByRole('button', { name: 'Audio challenge' }).focus();
    await page.keyboard.press('Enter');
    const captcha = await (await reply).json();
    await page.getByRole('status').filter({ hasText: /Audio challenge ready/ }).waitFor();
    return captcha;
  }

  // The example's least answer time is 1 s, counted in whole seconds:
  // waits until two have passed since `sinceMs`.
  const pastLeastAnswerTime = (sinceMs) => new Promise((r) => setTimeout(r, Math.max(0, sinceMs + 2000 - Date.now())));

  test('is solved with the keyboard alone by typing the digits, and a wrong try brings a new recording', async () => {
    const { page, pageErrors, close } = await newPage();
    try {
      const url = publish('audio.html', hostPage({ widgets: [{ api: service.url, field: 'captchaid', audio: 'true' }] }));
      // Every request for a recording, by its address.
      const recordingFetches = [];
      page.on('request', (r) => {
        if (r.url().startsWith(`${service.url}/audio/`)) recordingFetches.push(r.url());
      });
      await openWidgets(page, url, service);
      const first = await switchToAudio(page);
      assert.ok(first.pow && first.pow.bits > 0, 'the audio captcha asks for the work');
      assert.equal(await page.getByRole('button', { name: 'Audio challenge' }).getAttribute('aria-pressed'), 'true');
      assert.equal(await page.locator('.tessaly-grid').isVisible(), false);
      const player = page.locator('audio');
      assert.match(await player.getAttribute('src'), /^blob:/, 'played from the bytes fetched once');
      assert.ok(await player.evaluate((a) => a.duration > 1), 'the recording lasts more than a second');
      await player.evaluate((a) => a.play().then(() => a.pause()));
      assert.deepEqual(recordingFetches, [`${service.url}/audio/${first.audio}`], 'one fetch, however often it plays');
      await assertNoViolations(page, 'with the audio challenge shown');
      await page.screenshot({ path: join(outputFolder, 'audio.png') });

      // A wrong answer: the widget says so and fetches another recording.
      const digits = await digitsOf(first.id);
      const next = page.waitForResponse((r) => r.url() === `${service.url}/audio?lang=en`);
      next.catch(() => {});
      await page.getByRole('textbox', { name: 'Type the digits you hear' }).fill(digits === '000000' ? '111111' : '000000');
      await page.keyboard.press('Enter');
      const second = await (await next).json();
      const secondAt = Date.now();
      assert.notEqual(second.id, first.id);
      await page.getByRole('status').filter({ hasText: /^Not quite.*Audio challenge ready/ }).waitFor();

      // The right digits, typed with blanks, from the keyboard alone.
      assert.equal(await page.evaluate(() => document.activeElement.className), 'tessaly-question');
      const right = await digitsOf(second.id);
      // Past the player's own controls, as many as the browser gives it.
      const inField = () => page.evaluate(() => document.activeElement.getAttribute('inputmode') === 'numeric');
      for (let i = 0; i < 10 && !(await inField()); i++) await page.keyboard.press('Tab');
      assert.ok(await inField(), 'the digits field is reached with Tab');
      await page.keyboard.type(`${right.slice(0, 3)} ${right.slice(3)}`);
      await pastLeastAnswerTime(secondAt);
      const verdict = page.waitForResponse((r) => r.url() === `${service.url}/answer`);
      await page.keyboard.press('Enter');
      const sent = (await verdict).request().postDataJSON();
      assert.equal(typeof sent.nonce, 'string', 'the answer carries the work');
      await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
      assert.equal(await fieldValue(page, 'captchaid'), second.id);
      assert.equal(await postAnswerSpoken(service.url, second.id, right), 'false', 'the replayed right answer');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('has no axe violations with the audio challenge shown in the dark theme', async () => {
    const { page, pageErrors, close } = await newPage({ colorScheme: 'dark' });
    try {
      const url = publish('audio-dark.html', hostPage({ widgets: [{ api: service.url, audio: 'true', theme: 'auto' }] }));
      await openWidgets(page, url, service);
      await switchToAudio(page);
      assert.equal(await page.locator('audio').evaluate((a) => getComputedStyle(a).colorScheme), 'dark',
        'the native player follows the theme');
      await assertNoViolations(page, 'with the audio challenge shown in the dark theme');
      await page.screenshot({ path: join(outputFolder, 'audio-dark.png') });
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('asks for the recording in the page\'s language and passes its digits', async () => {
    const { page, pageErrors, close } = await newPage();
    try {
      const url = publish('audio-de.html', hostPage({ lang: 'de-AT', widgets: [{ api: service.url, field: 'captchaid', audio: 'true' }] }));
      await openWidgets(page, url, service);
      const reply = page.waitForResponse((r) => r.url() === `${service.url}/audio?lang=de`);
      await page.getByRole('button', { name: 'Audio-Aufgabe' }).click();
      const captcha = await (await reply).json();
      const madeAt = Date.now();
      await page.getByRole('status').filter({ hasText: /Audio-Aufgabe bereit/ }).waitFor();
      const stored = await store.db(service.database).collection('audiocaptchas').findOne({ id: captcha.id });
      assert.equal(stored.lang, 'de');
      await page.getByRole('textbox', { name: 'Geben Sie die Ziffern ein, die Sie hören' }).fill(stored.digits);
      await pastLeastAnswerTime(madeAt);
      await page.getByRole('button', { name: 'Prüfen' }).click();
      await page.getByRole('status').filter({ hasText: /^Richtig/ }).waitFor();
      assert.equal(await fieldValue(page, 'captchaid'), captcha.id);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

// Posts a spoken answer from the test itself; resolves to the verdict.
async function postAnswerSpoken(serviceUrl, captchaid, spoken) {
  const reply = await fetch(`${serviceUrl}/answer`, {
    method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ captchaid, spoken }),
  });
  return (await reply.text()).trim();
}

describe('the widget when the service cannot be reached', options, () => {
  let service;
  before(async () => {
    service = await startService({
      binary, mongo, dir: serviceFolder(work, demoImages, 'widget-unavailable', (c) => c === 'leopard'), settings: { widget: 'true' },
    });
  });
  after(() => service?.stop());

  test('the README\'s page says so in its fallback when widget.js cannot load', async () => {
    const { page, pageErrors, close } = await newPage();
    try {
      const closed = `http://127.0.0.1:${await freePort()}`;
      await page.goto(publish('readme-closed.html', readmePage(closed)));
      const fallback = page.locator('.tessaly .tessaly-fallback');
      await fallback.waitFor({ state: 'visible' });
      assert.match(await fallback.textContent(), /captcha could not be loaded/);
      assert.equal(await page.locator('.tessaly button').count(), 0);
      await assertNoViolations(page, 'with the fallback shown');
      await page.screenshot({ path: join(outputFolder, 'fallback.png') });
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('a service that stops answering after the widget loaded is said to, with a retry that works once it answers again', async () => {
    const { page, pageErrors, close } = await newPage();
    try {
      const url = publish('paused.html', hostPage({ widgets: [{ api: service.url, field: 'captchaid' }] }));
      await openWidgets(page, url, service);
      await page.evaluate(() => {
        window.unavailable = [];
        document.addEventListener('tessaly:unavailable', (e) => window.unavailable.push(e.detail));
      });
      const retry = page.getByRole('button', { name: 'Try again' });
      assert.equal(await retry.isVisible(), false, 'no retry while the service answers');
      service.pause();
      const began = Date.now();
      await page.getByRole('button', { name: 'New captcha' }).click();
      const alert = page.getByRole('alert').filter({ hasText: /did not answer in time/ });
      await alert.waitFor({ timeout: 30000 });
      const waited = Date.now() - began;
      assert.ok(waited >= 9000 && waited < 25000, `the widget gave up after ${waited} ms`);
      assert.match(await alert.textContent(), new RegExp(`service at ${service.url} did not answer in time`));
      await retry.waitFor();
      assert.equal(await page.locator('.tessaly img').count(), 0);
      assert.deepEqual(await page.evaluate(() => window.unavailable.map((d) => d.field)), ['captchaid']);
      await assertNoViolations(page, 'after the service stopped answering');
      await page.screenshot({ path: join(outputFolder, 'timeout.png') });

      service.resume();
      await retry.click();
      await page.locator('#widget1 .tessaly-primary').waitFor();
      assert.equal(await retry.isVisible(), false);
      assert.equal(await page.getByRole('alert').textContent(), '');
      assert.deepEqual(pageErrors, []);
    } finally {
      service.resume();
      await close();
    }
  });
});

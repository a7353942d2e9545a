// The npm package of the widget: packed with npm pack, installed from its tarball into a fresh site, and its ES module and React component passing a captcha in Chromium.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { MongoClient } from 'mongodb';
import { chromium } from 'playwright-core';

import { launchChromium, run, serveFolder, serviceFolder, startService, stopAll, testEnvironment } from './harness.mjs';

const { binary, imagegen, mongo, missing } = testEnvironment();
const packageFolder = fileURLToPath(new URL('../../clients/npm', import.meta.url));
const webFolder = fileURLToPath(new URL('../../web', import.meta.url));
const recommendedConfig = fileURLToPath(new URL('../../examples/serverConfig.json', import.meta.url));
const execFileAsync = promisify(execFile);
const kSecret = 'package-test-secret';
const kTestTimeoutMs = 240000;
// React 18 still ships the browser builds (umd/) that a page without a bundler can load.
const kReact = '18.3.1';

let work;
let site;
let served;
let service;
let store;
let browser;
let reactInstalled = false;
let packed;

// npm's standard output (its scripts' banners go there too, before a --json reply).
async function npm(args, cwd) {
  const { stdout } = await execFileAsync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'],
    { cwd, maxBuffer: 1 << 24, timeout: 180000 });
  return stdout;
}

before(async () => {
  if (missing.length) return;
  work = mkdtempSync(join(tmpdir(), 'tessaly-package-'));
  // As a publisher packs it: prepack fills dist/ from web/.
  const output = await npm(['pack', '--json', '--pack-destination', work], packageFolder);
  [packed] = JSON.parse(output.slice(output.search(/^\[/m)));
  site = join(work, 'site');
  mkdirSync(site);
  writeFileSync(join(site, 'package.json'), JSON.stringify({ name: 'a-site', private: true, type: 'module' }));
  await npm(['install', join(work, packed.filename)], site);
  try {
    await npm(['install', `react@${kReact}`, `react-dom@${kReact}`], site);
    reactInstalled = true;
    // React's browser builds set window.React; a module of the site hands it to the component's import of "react".
    writeFileSync(join(site, 'react-from-window.mjs'),
      'export default window.React;\nexport const { createElement, useEffect, useRef, StrictMode } = window.React;\n');
  } catch (e) {
    console.log(`react could not be installed, the component's test is skipped: ${e.message.split('\n')[0]}`);
  }
  served = await serveFolder(site);

  const demo = join(work, 'demo');
  await run(imagegen, [demo, '--demo']);
  // examples/serverConfig.json, the configuration users copy (proof of
  // work, a minimum answer time, nine pictures), with a site secret so
  // that the pass is verified as a site's back end would.
  const { serverIP, serverPort, imgsFolder, ...settings } = JSON.parse(readFileSync(recommendedConfig, 'utf8'));
  service = await startService({
    binary, mongo, dir: serviceFolder(work, demo, 'package', () => true), settings: { ...settings, siteSecret: kSecret },
  });
  store = new MongoClient(`mongodb://${mongo}/?directConnection=true`, { serverSelectionTimeoutMS: 5000 });
  await store.connect();
  browser = await launchChromium(chromium);
});

after(async () => {
  await browser?.close();
  await store?.close();
  await served?.close();
  await stopAll();
  if (work) rmSync(work, { recursive: true, force: true });
});

const options = { skip: missing.length ? `needs ${missing.join(', ')}` : false, timeout: kTestTimeoutMs };

// Where the site's server serves what `specifier` names, found as Node finds it (through the package's exports).
function servedPath(specifier) {
  const file = createRequire(join(site, 'package.json')).resolve(specifier);
  return `/${relative(site, file)}`;
}

// A page of the site that loads the package's style sheet and runs `script` as a module with `imports` mapped.
function publish(name, { imports, head = '', script }) {
  writeFileSync(join(site, name), `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Package</title><link rel="icon" href="data:,">
    <link rel="stylesheet" href="${servedPath('tessaly-widget/widget.css')}">${head}
    <script type="importmap">${JSON.stringify({ imports })}</script></head>
    <body><main><h1>Sign up</h1><form action="#" aria-label="Sign-up"><div id="captcha"></div>
    <button type="submit">Send</button></form></main>
    <script type="module">${script}</script></body></html>`);
  return `${served.url}/${name}?api=${encodeURIComponent(service.url)}`;
}

// Answers the captcha on show right, as a test that can read the store finds
// it; resolves to its identifier once the widget says it passed. The captcha
// on show is the last one asked for (StrictMode builds the widget twice).
async function answerRight({ page, requested }) {
  await page.getByRole('button', { name: 'Verify' }).waitFor();
  const asked = requested.filter((r) => r.url() === `${service.url}/captcha`);
  const { id } = await (await asked.at(-1).response()).json();
  const sol = await store.db(service.database).collection('captchassolutions').findOne({ id });
  const count = sol.imgssolution.length;
  for (const [i, category] of sol.imgssolution.entries()) {
    if (category === sol.question) await page.getByRole('button', { name: `Picture ${i + 1} of ${count}`, exact: true }).click();
  }
  await page.getByRole('button', { name: 'Verify' }).click();
  await page.getByRole('status').filter({ hasText: /^Correct/ }).waitFor();
  return id;
}

async function verified(captchaid) {
  const reply = await fetch(`${service.url}/verify`, {
    method: 'POST', body: JSON.stringify({ captchaid, secret: kSecret }),
  });
  return (await reply.text()).trim();
}

async function openPage(url, { beforeLoad = async () => {} } = {}) {
  const context = await browser.newContext();
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  await beforeLoad(page);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e));
  page.on('console', (m) => m.type() === 'error' && pageErrors.push(m.text()));
  // Every request of the page, in the order it made them.
  const requested = [];
  page.on('request', (r) => requested.push(r));
  await page.goto(url);
  return { page, pageErrors, requested, close: () => context.close() };
}

// React's browser builds, which set window.React and window.ReactDOM.
const kReactScripts = `<script src="/node_modules/react/umd/react.production.min.js"></script>
  <script src="/node_modules/react-dom/umd/react-dom.production.min.js"></script>`;

// A site's TypeScript using the package: what must compile, and (@ts-expect-error) what the types must refuse.
const kTypeCheck = `import Tessaly, { destroy, messages, render, reset, type PassedDetail } from "tessaly-widget";
import { TessalyCaptcha } from "tessaly-widget/react";
import { createElement } from "react";

const el = document.createElement("div");
render(el, { apiBase: "https://captcha.example.org", siteKey: "k", field: "captchaid", lang: "de", audio: true,
  lifetime: "10m", powWorker: "/pow-worker.js", theme: "dark" });
render(el);
reset(el);
destroy(el);
Tessaly.render(el, { lifetime: 600 });
const english: Record<string, unknown> | undefined = messages.en;
el.addEventListener("tessaly:passed", (e) => {
  const id: string = e.detail.captchaid;
  const kind: "picture" | "audio" = e.detail.kind;
  console.log(id, kind, english);
});
el.addEventListener("tessaly:error", (e) => console.log(e.detail.status ?? e.detail.message));
createElement(TessalyCaptcha, { apiBase: "https://captcha.example.org", onPass: (d: PassedDetail) => d.captchaid });
// @ts-expect-error an option the widget does not know
render(el, { api: "https://captcha.example.org" });
// @ts-expect-error a theme the style sheet does not have
render(el, { theme: "blue" });
// @ts-expect-error data-audio is on or off
render(el, { audio: "yes" });
// @ts-expect-error a passed captcha has no status
el.addEventListener("tessaly:passed", (e) => e.detail.status);
// @ts-expect-error the component's handlers take the event's detail
createElement(TessalyCaptcha, { onPass: (d: string) => d });
`;

describe('the npm package', options, () => {
  test('holds the plain script, the module, the style sheet, the worker and the types, and nothing of its build', () => {
    const files = packed.files.map((f) => f.path).sort();
    assert.deepEqual(files, ['README.md', 'dist/pow-worker.js', 'dist/widget.css', 'dist/widget.js', 'dist/widget.mjs',
      'index.d.ts', 'package.json', 'react.d.ts', 'react.mjs']);
    // The plain script is web/widget.js itself.
    assert.equal(readFileSync(join(site, servedPath('tessaly-widget/widget.js'))).toString(),
      readFileSync(join(webFolder, 'widget.js'), 'utf8'));
    const cmake = readFileSync(fileURLToPath(new URL('../../CMakeLists.txt', import.meta.url)), 'utf8');
    assert.equal(packed.version, /project\(tessaly VERSION (\S+)/.exec(cmake)[1]);
  });

  test('its types hold for a site written in TypeScript under --strict', async (t) => {
    if (!reactInstalled) return t.skip('react could not be installed');
    try {
      await npm(['install', 'typescript@5', '@types/react@18'], site);
    } catch (e) {
      return t.skip(`typescript could not be installed: ${e.message.split('\n')[0]}`);
    }
    writeFileSync(join(site, 'check.ts'), kTypeCheck);
    const tsc = createRequire(join(site, 'package.json')).resolve('typescript/bin/tsc');
    await run(process.execPath, [tsc, '--noEmit', '--strict', '--target', 'es2022', '--lib', 'es2022,dom',
      '--module', 'nodenext', '--moduleResolution', 'nodenext', 'check.ts'], { cwd: site });
  });

  test('its ES module renders a widget with options, which passes a captcha that the service then verifies', async () => {
    const opened = await openPage(publish('module.html', {
      imports: { 'tessaly-widget': servedPath('tessaly-widget') },
      script: `import Tessaly, { render } from 'tessaly-widget';
        const el = document.getElementById('captcha');
        el.addEventListener('tessaly:passed', (e) => { window.passed = e.detail; });
        render(el, { apiBase: new URLSearchParams(location.search).get('api'), field: 'captchaid' });
        window.unknownOption = (() => { try { render(document.createElement('div'), { api: 'x' }); } catch (e) { return e.message; } })();
        window.languages = Object.keys(Tessaly.messages);
        window.global = typeof window.Tessaly;`,
    }));
    const { page, pageErrors, requested, close } = opened;
    try {
      const id = await answerRight(opened);
      assert.equal(await page.locator('input[name=captchaid]').inputValue(), id);
      assert.deepEqual(await page.evaluate(() => window.passed), { field: 'captchaid', captchaid: id, kind: 'picture' });
      // The package's style sheet styles it.
      assert.equal(await page.locator('.tessaly-widget').evaluate((el) => getComputedStyle(el).borderTopLeftRadius), '12px');
      assert.equal(await page.evaluate(() => window.unknownOption), 'Tessaly.render: unknown option "api"');
      assert.ok((await page.evaluate(() => window.languages)).includes('en'));
      // The module leaves the page's globals alone.
      assert.equal(await page.evaluate(() => window.global), 'undefined');
      assert.equal(await verified(id), 'true');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('its React component, unmounted, stops its widget: no captcha is fetched when its lifetime ends', async (t) => {
    if (!reactInstalled) return t.skip('react could not be installed');
    // Two components in roots of their own; the first is unmounted, the
    // second stays, the control whose captcha the clock does replace.
    const { page, pageErrors, close } = await openPage(publish('unmount.html', {
      head: kReactScripts,
      imports: { react: '/react-from-window.mjs', 'tessaly-widget/react': servedPath('tessaly-widget/react') },
      script: `import { createElement } from 'react';
        import { TessalyCaptcha } from 'tessaly-widget/react';
        const api = new URLSearchParams(location.search).get('api');
        const form = document.querySelector('form');
        const roots = [0, 1].map(() => ReactDOM.createRoot(form.appendChild(document.createElement('div'))));
        for (const root of roots) root.render(createElement(TessalyCaptcha, { apiBase: api }));
        window.unmountFirst = () => roots[0].unmount();`,
    }), {
      beforeLoad: async (page) => {
        await page.clock.install();
        // Every request for a captcha, counted in the page as it is made.
        await page.addInitScript(() => {
          const fetched = window.fetch;
          window.captchasAsked = 0;
          window.fetch = (url, init) => {
            if (String(url).endsWith('/captcha')) window.captchasAsked++;
            return fetched(url, init);
          };
        });
      },
    });
    try {
      await page.getByRole('button', { name: 'Verify' }).nth(1).waitFor();
      assert.equal(await page.evaluate(() => window.captchasAsked), 2);
      await page.evaluate(() => window.unmountFirst());
      // Past the lifetime (examples/serverConfig.json: 10 minutes) at one
      // jump, so that the clock's next tick is due once and no wait for the
      // pictures of the new captcha runs out on the way.
      await page.clock.fastForward('11:00');
      await page.getByRole('status').filter({ hasText: /^This captcha has expired.*Captcha ready/ }).waitFor();
      assert.equal(await page.evaluate(() => window.captchasAsked), 3, 'only the mounted widget asks again');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('its React component passes a captcha under StrictMode, with the package\'s worker, and calls onPass', async (t) => {
    if (!reactInstalled) return t.skip('react could not be installed');
    const opened = await openPage(publish('react.html', {
      head: kReactScripts,
      imports: { react: '/react-from-window.mjs', 'tessaly-widget/react': servedPath('tessaly-widget/react') },
      script: `import { createElement, StrictMode } from 'react';
        import { TessalyCaptcha } from 'tessaly-widget/react';
        window.passes = [];
        ReactDOM.createRoot(document.getElementById('captcha')).render(createElement(StrictMode, null,
          createElement(TessalyCaptcha, {
            apiBase: new URLSearchParams(location.search).get('api'), field: 'captchaid',
            powWorker: '${servedPath('tessaly-widget/pow-worker.js')}', onPass: (detail) => window.passes.push(detail),
          })));`,
    }));
    const { page, pageErrors, requested, close } = opened;
    try {
      const id = await answerRight(opened);
      assert.ok(requested.map((r) => r.url()).includes(`${served.url}${servedPath('tessaly-widget/pow-worker.js')}`));
      // One widget although StrictMode mounted the component twice, and onPass heard once.
      assert.equal(await page.locator('.tessaly-widget').count(), 1);
      assert.deepEqual(await page.evaluate(() => window.passes), [{ field: 'captchaid', captchaid: id, kind: 'picture' }]);
      assert.equal(await verified(id), 'true');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});

// examples/signup in Chromium: the sign-up page and its back end on one origin, the service on another.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { launchChromium, run, serviceFolder, startService, stopAll, testEnvironment } from './harness.mjs';

const { binary, imagegen, mongo, missing } = testEnvironment();
const signupServer = fileURLToPath(new URL('../../examples/signup/server.mjs', import.meta.url));
const outputFolder = fileURLToPath(new URL('./output', import.meta.url));
const kSecret = 'signup-test-secret';
const kTestTimeoutMs = 180000;
const kPictures = [1, 2, 3, 4, 5, 6];

let work;
let service;
let site;
let browser;

// Starts the example's back end on a free port; resolves to {url, log(), stop()} once it listens.
function startSite(serviceUrl) {
  const child = spawn(process.execPath, [signupServer, '--service', serviceUrl, '--secret', kSecret, '--port', '0'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stderr.on('data', (d) => (output += d));
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      output += d;
      const m = /sign-up page on (http:\/\/\S+)\//.exec(output);
      if (m) resolve({ url: m[1], log: () => output, stop: () => child.kill('SIGKILL') });
    });
    child.once('exit', (code) => reject(new Error(`the sign-up server ended (${code}):\n${output}`)));
  });
}

before(async () => {
  if (missing.length) return;
  work = mkdtempSync(join(tmpdir(), 'tessaly-signup-'));
  const demo = join(work, 'demo');
  await run(imagegen, [demo, '--demo']);
  // Only leopards: selecting all six is the right answer, one fewer a wrong one.
  service = await startService({
    binary, mongo, dir: serviceFolder(work, demo, 'signup', (c) => c === 'leopard'),
    settings: { widget: 'true', siteSecret: kSecret, answerOnce: 'true', captchaLifetime: '10m' },
  });
  site = await startSite(service.url);
  browser = await launchChromium(chromium);
});

after(async () => {
  await browser?.close();
  site?.stop();
  await stopAll();
  if (work) rmSync(work, { recursive: true, force: true });
});

const options = { skip: missing.length ? `needs ${missing.join(', ')}` : false, timeout: kTestTimeoutMs };

// Opens the sign-up page, fills the e-mail and answers the captcha with `chosen` pictures; resolves to the page.
async function fillForm(context, chosen) {
  const page = await context.newPage();
  await page.goto(`${site.url}/`);
  await page.getByLabel('E-mail').fill('visitor@example.org');
  await page.getByRole('button', { name: 'Verify' }).waitFor();
  for (const n of chosen) await page.getByRole('button', { name: `Picture ${n} of 6`, exact: true }).click();
  await page.getByRole('button', { name: 'Verify' }).click();
  await page.getByRole('status').filter({ hasText: /^(Correct|Not quite.*Captcha ready)/ }).waitFor();
  return page;
}

async function submit(page) {
  const [reply] = await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Sign up' }).click()]);
  return { status: reply.status(), heading: await page.getByRole('heading', { level: 1 }).textContent() };
}

describe('the sign-up example', options, () => {
  test('signs up with a right answer and refuses the same identifier again', async () => {
    const context = await browser.newContext();
    context.setDefaultTimeout(20000);
    try {
      const page = await fillForm(context, kPictures);
      const captchaid = await page.locator('input[name=captchaid]').inputValue();
      assert.match(captchaid, /^[0-9a-f-]{36}$/);
      assert.deepEqual(await submit(page), { status: 200, heading: 'Welcome' });
      await page.screenshot({ path: join(outputFolder, 'signup.png') });

      // A bot that saw one pass sends its identifier again.
      const replay = await page.request.post(`${site.url}/signup`, { form: { email: 'bot@example.org', captchaid } });
      assert.equal(replay.status(), 403);
      assert.match(site.log(), /"bot@example\.org" refused: not passed/);
    } finally {
      await context.close();
    }
  });

  test('refuses a form whose captcha was answered wrong, and one with a forged identifier', async () => {
    const context = await browser.newContext();
    context.setDefaultTimeout(20000);
    try {
      const wrong = await fillForm(context, [1, 2, 3, 4, 5]);
      assert.equal(await wrong.locator('input[name=captchaid]').inputValue(), '');
      assert.deepEqual(await submit(wrong), { status: 403, heading: 'Sign-up refused' });
      assert.match(site.log(), /refused: the form carries no captcha identifier/);

      // The identifier of a captcha on show, never answered, put into the field by hand.
      const forged = await context.newPage();
      await forged.goto(`${site.url}/`);
      await forged.getByLabel('E-mail').fill('forger@example.org');
      await forged.getByRole('button', { name: 'Verify' }).waitFor();
      const shown = await forged.evaluate(async (api) => {
        const reply = await fetch(`${api}/captcha`);
        return (await reply.json()).id;
      }, service.url);
      await forged.locator('input[name=captchaid]').evaluate((field, id) => { field.value = id; }, shown);
      assert.deepEqual(await submit(forged), { status: 403, heading: 'Sign-up refused' });
      assert.match(site.log(), /"forger@example\.org" refused: not passed/);
    } finally {
      await context.close();
    }
  });
});

// Processes and servers for the browser test: the real service, a static server for web/, image folders.
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { constants } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';

// A guard against hanging for ever on a process that never gets ready; not a speed check.
const kReadyDeadlineMs = 30000;

// Every child still running; killed by stopAll() and, as a last resort, on
// exit, which a stop signal is turned into.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => process.exit(128 + constants.signals[signal]));
}

function waitExit(child) {
  const gone = child.pid === undefined || child.exitCode !== null || child.signalCode !== null;
  if (gone) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', resolve));
}

async function stop(child) {
  child.kill('SIGKILL');
  await waitExit(child);
  running.delete(child);
}

export async function stopAll() {
  await Promise.all([...running].map(stop));
}

// Runs a command to its end; rejects with its output when it fails.
export function run(command, args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(child);
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('error', (e) => {
      running.delete(child);
      reject(e);
    });
    child.on('exit', (code, signal) => {
      running.delete(child);
      if (code === 0) resolve(output);
      else reject(new Error(`${command} ${args.join(' ')} failed (${code ?? signal}):\n${output}`));
    });
  });
}

// A free port for a service under test, below the range the system hands
// out to outgoing connections: a port from that range can be the source port
// of a client connection (the crowd tests beside these make thousands)
// between this choice and the service's bind. Tried on every interface, as
// the service binds.
export async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((resolve) => {
      const server = net.createServer();
      server.once('error', () => resolve(false));
      server.listen(port, '::', () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const kTypes = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// Serves the files below `folder` on a free loopback port; resolves to {url, close}.
export function serveFolder(folder) {
  const root = resolve(folder);
  const server = http.createServer(async (req, res) => {
    try {
      const path = decodeURIComponent(new URL(req.url, 'http://page').pathname);
      const file = normalize(join(root, path === '/' ? 'index.html' : path));
      if (!file.startsWith(root + sep)) throw new Error('outside the folder');
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': kTypes[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('not found\n');
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

// Makes `target` hold copies of the category folders of `source` that `keep` accepts.
export function arrangeImages(source, target, keep) {
  mkdirSync(target, { recursive: true });
  const kept = readdirSync(source, { withFileTypes: true })
    .filter((e) => e.isDirectory() && keep(e.name))
    .map((e) => e.name);
  for (const name of kept) cpSync(join(source, name), join(target, name), { recursive: true });
  return kept;
}

let databaseCount = 0;

// Starts the service binary in `dir` (which must hold the folder "images")
// on a free port with a database of its own and the serverConfig.json keys
// of `settings` (strings) besides the port and the image folder, and
// resolves once it is running and its port accepts connections. Resolves
// to {url, database, stop}. Another program may take the chosen port before the
// service binds it; the service is then started again on another one.
export async function startService(options) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startServiceOnce(options);
    } catch (e) {
      if (attempt === 3 || !e.message.includes('address already in use')) throw e;
    }
  }
}

async function startServiceOnce({ binary, mongo, dir, settings = {} }) {
  const port = await freePort();
  const database = `t_e2e_${process.pid}_${databaseCount++}`;
  writeFileSync(join(dir, 'mongodbConfig.json'), JSON.stringify({ ip: mongo, database }));
  writeFileSync(join(dir, 'serverConfig.json'),
    JSON.stringify({ serverPort: String(port), imgsFolder: 'images', ...settings }));

  const child = spawn(binary, [], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  let spawnError = null;
  child.once('error', (e) => (spawnError = e));
  child.once('exit', () => running.delete(child));

  const failed = (why) => new Error(`the service ${why}; its output:\n${output}`);
  const deadline = Date.now() + kReadyDeadlineMs;
  try {
    // "server running" is logged before the listener opens, so the port is polled after it.
    while (!output.includes('server running') || !(await accepts(port))) {
      if (spawnError) throw failed(`could not be started: ${spawnError.message}`);
      if (child.exitCode !== null || child.signalCode !== null) {
        throw failed(`ended (${child.exitCode ?? child.signalCode}) before it was serving`);
      }
      if (Date.now() > deadline) throw failed('was not serving in time');
      await new Promise((r) => setTimeout(r, 50));
    }
  } catch (e) {
    await stop(child);
    throw e;
  }
  // pause() stops the process without closing its port, so that requests
  // are taken and never answered, until resume().
  return {
    url: `http://127.0.0.1:${port}`, database, stop: () => stop(child), output: () => output,
    pause: () => child.kill('SIGSTOP'), resume: () => child.kill('SIGCONT'),
    signal: (name) => child.kill(name),
  };
}

// The environment every browser test needs: the service binary, the image
// generator and the database address; `missing` names what is not set.
export function testEnvironment() {
  const env = {
    binary: process.env.TESSALY_BINARY,
    imagegen: process.env.TESSALY_IMAGEGEN,
    mongo: process.env.TESSALY_TEST_MONGO,
  };
  const missing = Object.entries({ TESSALY_BINARY: env.binary, TESSALY_IMAGEGEN: env.imagegen, TESSALY_TEST_MONGO: env.mongo })
    .filter(([, v]) => !v)
    .map(([k]) => k);
  return { ...env, missing };
}

// Debian's Chromium, headless, without the background traffic of a desktop browser.
export async function launchChromium(chromium) {
  const executablePath = execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
}

// A strict Content-Security-Policy for a page of its own origin that embeds
// the widget of the service at `service`.
export const strictPolicy = (service) => [
  "default-src 'self'", `script-src 'self' ${service}`, `style-src 'self' ${service}`, `img-src ${service} blob:`,
  `media-src ${service} blob:`, 'worker-src blob:', `connect-src ${service}`,
].join('; ');

// A new page of `browser` in a context of its own, watched: the page's
// errors, and every console line about a Content-Security-Policy, the
// page's and its workers'.
export async function openWatchedPage(browser) {
  const context = await browser.newContext({ viewport: { width: 560, height: 900 } });
  context.setDefaultTimeout(20000);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e));
  const said = [];
  const listen = (source) => source.on('console', (m) => {
    if (/Content.Security.Policy/i.test(m.text())) said.push(m.text());
  });
  listen(page);
  page.on('worker', listen);
  return { page, pageErrors, said, close: () => context.close() };
}

// A working folder for one service below `work`, holding the categories of
// the demo images in `demo` that `keep` accepts.
export function serviceFolder(work, demo, name, keep) {
  const dir = join(work, name);
  const kept = arrangeImages(demo, join(dir, 'images'), keep);
  if (kept.length === 0) throw new Error(`the demo images hold no category for ${name}`);
  return dir;
}

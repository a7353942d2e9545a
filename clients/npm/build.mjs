// Fills dist/ of the npm package from web/ (run by `npm pack` through prepack): the widget's plain script, style sheet and worker as they are, and the ES module made from the same script.
//
//   node build.mjs [--sizes]   (--sizes also prints each file's bytes and gzip -9 bytes)
//
// The widget has one source, web/widget.js: a script that renders every
// element of class "tessaly" and sets window.Tessaly. The module runs that
// same text inside a function whose only change is where the API goes: the
// one assignment to window.Tessaly goes to an object of the module, which
// exports it. Any other use of window.Tessaly in the script would be missed
// by that, so the build refuses it.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', '..', 'web');
const dist = join(here, 'dist');
const kCopied = ['widget.js', 'widget.css', 'pow-worker.js'];
const kAssignment = 'window.Tessaly = {';

function fail(message) {
  console.error(`build.mjs: ${message}`);
  process.exit(1);
}

// The package's version is the project's: CMakeLists.txt's project(… VERSION x.y.z …).
function checkVersion() {
  const cmake = readFileSync(join(here, '..', '..', 'CMakeLists.txt'), 'utf8');
  const project = /project\(\s*tessaly\s+VERSION\s+(\d+\.\d+\.\d+)/.exec(cmake)?.[1];
  const own = JSON.parse(readFileSync(join(here, 'package.json'), 'utf8')).version;
  if (!project) fail('CMakeLists.txt names no project version');
  if (own !== project) fail(`package.json says version ${own}, the project ${project}`);
}

export function moduleText(script) {
  const uses = script.split('window.Tessaly').length - 1;
  if (uses !== 1 || !script.includes(kAssignment)) {
    fail(`web/widget.js must set window.Tessaly once, as "${kAssignment}…}" (found ${uses} uses)`);
  }
  const body = script.replace(kAssignment, 'exported.Tessaly = {');
  return `// The captcha widget as an ES module: made by build.mjs from web/widget.js, whose text follows unchanged but for where its API goes.
const exported = {};
${body}
const api = exported.Tessaly;

// The data-* attribute each option of render() stands for.
const kAttributes = {
  apiBase: "api",
  siteKey: "sitekey",
  field: "field",
  lang: "lang",
  theme: "theme",
  audio: "audio",
  lifetime: "lifetime",
  powWorker: "powWorker",
};

// Renders a widget in \`host\` with \`options\` written to its data-* attributes
// first (an option left out keeps the attribute the element has); a second
// call for the same element keeps the first widget.
export function render(host, options = {}) {
  for (const [name, value] of Object.entries(options)) {
    if (!Object.hasOwn(kAttributes, name)) throw new TypeError(\`Tessaly.render: unknown option "\${name}"\`);
    if (value !== undefined && value !== null) host.dataset[kAttributes[name]] = String(value);
  }
  api.render(host);
}

// Replaces the captcha of \`host\` with a new one, e.g. after the site refused the form.
export function reset(host) {
  api.reset(host);
}

// Stops the widget of \`host\` for good and forgets it, for a page that removes the element.
export function destroy(host) {
  api.destroy(host);
}

export const messages = api.messages;
export default { render, reset, destroy, messages };
`;
}

// The bytes of `bytes` after gzip -9 (the command, as a server's precompressed
// copy would be made; zlib's level 9 where there is no gzip, a few bytes apart).
function gzipped(bytes) {
  try {
    return execFileSync('gzip', ['-9', '-n', '-c'], { input: bytes, maxBuffer: 1 << 24 }).length;
  } catch {
    return gzipSync(bytes, { level: 9 }).length;
  }
}

function main() {
  checkVersion();
  mkdirSync(dist, { recursive: true });
  const files = {};
  for (const name of kCopied) files[name] = readFileSync(join(web, name));
  files['widget.mjs'] = Buffer.from(moduleText(files['widget.js'].toString('utf8')));
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(dist, name), bytes);
  if (process.argv.includes('--sizes')) {
    for (const [name, bytes] of Object.entries(files)) console.log(`${name}\t${bytes.length} bytes\t${gzipped(bytes)} gzip -9`);
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();

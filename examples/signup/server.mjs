// A site's sign-up page and back end on an origin of their own, the captcha service on another (Node.js 18 or newer, no packages).
//
//   node examples/signup/server.mjs --service http://127.0.0.1:8080 --secret "$SITE_SECRET" [--port 8082]
//
// GET / is the sign-up form with the widget, loaded from the service (its
// "widget" setting on); POST /signup asks the service's /verify whether the
// form's captcha was passed and only then signs the visitor up.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { parseArgs } from 'node:util';

import { verify } from '../verify/tessaly-verify.mjs';

const { values } = parseArgs({
  options: { service: { type: 'string' }, secret: { type: 'string' }, port: { type: 'string', default: '8082' } },
});
if (!values.service || !values.secret) {
  console.error('usage: node server.mjs --service URL --secret SECRET [--port PORT]');
  process.exit(2);
}
const service = values.service.replace(/\/+$/, '');
const escapeHtml = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const form = readFileSync(new URL('./index.html', import.meta.url), 'utf8').replaceAll('SERVICE_URL', escapeHtml(service));
const kMaxBody = 16 * 1024;

function page(title, text) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${title}</title></head>` +
    `<body><main><h1>${title}</h1><p id="result">${escapeHtml(text)}</p><p><a href="/">Back to the form</a></p></main></body></html>`;
}

function reply(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(body);
}

async function signUp(req, res) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
    if (body.length > kMaxBody) return reply(res, 413, page('Sign-up refused', 'The form is too large.'));
  }
  const fields = new URLSearchParams(body);
  const email = fields.get('email') ?? '';
  // The identifier the widget put into the form; the service alone knows whether it was passed.
  const { passed, reason } = await verify(fields.get('captchaid') ?? '', { url: service, secret: values.secret });
  if (!passed) {
    console.log(`sign-up of ${JSON.stringify(email)} refused: ${reason}`);
    return reply(res, 403, page('Sign-up refused', 'The captcha was not passed. Go back and try again.'));
  }
  console.log(`signed up ${JSON.stringify(email)}`);
  return reply(res, 200, page('Welcome', `You are signed up as ${email}.`));
}

const server = http.createServer((req, res) => {
  const path = new URL(req.url, 'http://site').pathname;
  if (req.method === 'GET' && path === '/') return reply(res, 200, form);
  if (req.method === 'POST' && path === '/signup') {
    return signUp(req, res).catch((e) => {
      console.error(e);
      reply(res, 500, page('Sign-up failed', 'Something went wrong.'));
    });
  }
  return reply(res, 404, page('Not found', 'There is no such page.'));
});
server.listen(Number(values.port), '127.0.0.1', () => {
  console.log(`sign-up page on http://127.0.0.1:${server.address().port}/`);
});

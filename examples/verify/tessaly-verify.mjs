// Asks the captcha service, from a site's back end, whether a captcha was passed (Node.js 18 or newer, no packages).
//
//   import { verify } from './tessaly-verify.mjs';
//   const { passed, reason } = await verify(req.body.captchaid, { url: 'http://captcha.internal:8080', secret });
//   if (!passed) console.info(`captcha refused: ${reason}`);
//
// As a command: node tessaly-verify.mjs URL SECRET CAPTCHAID (prints "true" or "false", a tab and the reason).
import { pathToFileURL } from 'node:url';

export const kTimeoutMs = 2000;

// {passed: true, reason: 'passed'} exactly once for a captcha passed; {passed: false, reason} for anything else.
export async function verify(captchaId, { url, secret, timeoutMs = kTimeoutMs }) {
  if (!captchaId) return { passed: false, reason: 'the form carries no captcha identifier' };
  let reply;
  let verdict;
  try {
    reply = await fetch(`${url.replace(/\/+$/, '')}/verify`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ captchaid: String(captchaId), secret }),
      signal: AbortSignal.timeout(timeoutMs),
    });
    verdict = (await reply.text()).trim();
  } catch (e) {
    if (e.name === 'TimeoutError') return { passed: false, reason: `the service did not answer within ${timeoutMs / 1000} s` };
    return { passed: false, reason: `the service cannot be reached: ${e.cause?.code ?? e.message}` };
  }
  if (reply.status === 403) return { passed: false, reason: 'the service refused the secret (403)' };
  if (reply.status === 404) return { passed: false, reason: 'the service has no /verify (404): is siteSecret set there?' };
  if (!reply.ok) return { passed: false, reason: `the service answered ${reply.status}` };
  if (verdict === 'true') return { passed: true, reason: 'passed' };
  if (verdict === 'false') {
    return { passed: false, reason: 'not passed: answered wrong, never answered, expired or already verified' };
  }
  return { passed: false, reason: 'the service sent a reply that is not a verdict' };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  if (process.argv.length !== 5) {
    console.error('usage: node tessaly-verify.mjs URL SECRET CAPTCHAID');
    process.exit(2);
  }
  const [url, secret, id] = process.argv.slice(2);
  const { passed, reason } = await verify(id, { url, secret });
  console.log(`${passed}\t${reason}`);
}

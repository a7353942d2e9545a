// The captcha, answer and site verification endpoints.
#ifndef TESSALY_HTTP_CAPTCHA_HANDLERS_H_
#define TESSALY_HTTP_CAPTCHA_HANDLERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "captcha/score.h"
#include "http/endpoints.h"
#include "server/handler.h"
#include "store/records.h"

namespace tessaly {

// GET /captcha: a new captcha of six pictures as one line of JSON (with
// e.work, a "pow" member after "date": the salt and the bits its client is
// asked for; then the members of answerWindow(e.engine.options)); 503
// "no images available" when the catalogue has nothing to draw, 500
// "captcha could not be made" when it could not be stored whole.
void GetCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// POST /answer: reads a CaptchaAnswer from the body and answers "true\n" or
// "false\n". With e.work, the body's "nonce" must show the work asked of
// its client before the answer goes any further: without it the verdict is
// "false" and the store is not asked.
void AnswerCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// POST /verify, routed only when a site secret is set or siteKeys on: reads
// {"captchaid": …, "secret": …} and answers "true\n" exactly once for a
// captcha answered right (verifyPass), "false\n" otherwise; with
// "score":true in the body, scoredVerdictJson and a line feed instead,
// the score of the pass taken (0 for none); 403 with a
// short text when the secret is missing or wrong; each outcome counted
// in e.metrics (countVerification). The secret never appears in a reply or
// the log, and the request body and the handler's copy of the secret given
// are overwritten with zeros before it returns. With e.sites, a captcha made
// for a named site is "false" here: its site verifies it at /siteverify.
void VerifyCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// Each of the three replies above carries "Cache-Control: no-store".

// With e.sites, judges the "sitekey" a captcha request's query names: true
// when it names none, or a site in use and the request comes from one of
// its pages (pageAllowed of its Origin, unless "null", else its Referer) or
// from no page at all (a back end; an Origin "null" without a Referer is a
// page, not one), the key then in `site`; otherwise it
// sends 400 "unknown site key" or 403 "page not allowed for this site key"
// (without Access-Control-Allow-Origin) and is false. A reply to a request
// that names a key varies by Origin, and its logTag is the key. Without
// e.sites the key is not looked at.
bool admitSite(const Endpoints& e, ResponseWriter& w, Request& r, std::string& site);

// {"success":…,"score":…,"reasons":[…]}, without a line feed.
std::string scoredVerdictJson(bool passed, const PassScore& score);

// The work asked for with a captcha.
struct WorkAsked {
  std::string salt;
  int bits = 0;
};

// The work asked of the client at `clientAddress` for the captcha
// `captchaId` (e.work set): the bits its group is asked for now, counted in
// e.metrics, and the salt that binds them, so that the answer is judged by
// these whatever the group's record says by then.
WorkAsked askWork(const Endpoints& e, const std::string& captchaId, std::string_view clientAddress);

// Appends ,"pow":{"salt":…,"bits":…} to `out`.
void appendWorkJson(std::string& out, const WorkAsked& work);

// When a captcha's answer is judged in time, as a page can wait for it.
struct AnswerWindow {
  // Milliseconds from the reply after which no answer is too soon.
  std::optional<std::int64_t> earliestAnswerMs;
  // Seconds the captcha is answerable for, from its making.
  std::optional<std::int64_t> expiresIn;
};

// The window of `options`: with a minimum answer time of M seconds, an
// earliest answer at (M + 1) * 1000 ms, since ages are counted in whole
// seconds and only more than M of them are sure to be past it; with a
// lifetime, that lifetime. Neither without its setting.
AnswerWindow answerWindow(const CaptchaOptions& options);

// {"id":…,"imgs":[…],"question":…,"date":…} without a line feed; with
// `work`, ,"pow":{"salt":…,"bits":…}; then ,"earliestAnswerMs":… and
// ,"expiresIn":… for those of `window` that are set; then the closing brace.
std::string captchaJson(const Captcha& c, const WorkAsked* work = nullptr,
                        const AnswerWindow& window = {});

}  // namespace tessaly

#endif  // TESSALY_HTTP_CAPTCHA_HANDLERS_H_

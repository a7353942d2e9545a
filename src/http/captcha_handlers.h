// The captcha, answer and site verification endpoints.
#ifndef TESSALY_HTTP_CAPTCHA_HANDLERS_H_
#define TESSALY_HTTP_CAPTCHA_HANDLERS_H_

#include <string>

#include "http/endpoints.h"
#include "server/handler.h"
#include "store/records.h"

namespace tessaly {

// GET /captcha: a new captcha of six pictures as one line of JSON (with
// e.work, a "pow" member after "date": the salt and the bits its client is
// asked for); 503
// "no images available" when the catalogue has nothing to draw, 500
// "captcha could not be made" when it could not be stored whole.
void GetCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// POST /answer: reads a CaptchaAnswer from the body and answers "true\n" or
// "false\n". With e.work, the body's "nonce" must show the work asked of
// its client before the answer goes any further: without it the verdict is
// "false" and the store is not asked.
void AnswerCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// POST /verify, routed only when a site secret is set: reads
// {"captchaid": …, "secret": …} and answers "true\n" exactly once for a
// captcha answered right (verifyPass), "false\n" otherwise; 403 with a
// short text when the secret is missing or wrong. The secret never
// appears in a reply or the log.
void VerifyCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// Each of the three replies above carries "Cache-Control: no-store".

// The work asked for with a captcha.
struct WorkAsked {
  std::string salt;
  int bits = 0;
};

// {"id":…,"imgs":[…],"question":…,"date":…} without a line feed; with
// `work`, ,"pow":{"salt":…,"bits":…} before the closing brace.
std::string captchaJson(const Captcha& c, const WorkAsked* work = nullptr);

}  // namespace tessaly

#endif  // TESSALY_HTTP_CAPTCHA_HANDLERS_H_

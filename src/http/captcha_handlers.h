// The captcha, answer and site verification endpoints.
#ifndef TESSALY_HTTP_CAPTCHA_HANDLERS_H_
#define TESSALY_HTTP_CAPTCHA_HANDLERS_H_

#include <string>

#include "http/endpoints.h"
#include "http/handler.h"
#include "store/records.h"

namespace tessaly {

// GET /captcha: a new captcha of six pictures as one line of JSON; 503
// "no images available" when the catalogue has nothing to draw, 500
// "captcha could not be made" when it could not be stored whole.
void GetCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// POST /answer: reads a CaptchaAnswer from the body and answers "true\n" or "false\n".
void AnswerCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// POST /verify, routed only when a site secret is set: reads
// {"captchaid": …, "secret": …} and answers "true\n" exactly once for a
// captcha answered right (verifyPass), "false\n" otherwise; 403 with a
// short text when the secret is missing or wrong. The secret never
// appears in a reply or the log.
void VerifyCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// Each of the three replies above carries "Cache-Control: no-store".

// {"id":…,"imgs":[…],"question":…,"date":…} without a line feed.
std::string captchaJson(const Captcha& c);

}  // namespace tessaly

#endif  // TESSALY_HTTP_CAPTCHA_HANDLERS_H_

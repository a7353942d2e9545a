// POST /siteverify: verification in the form-post shape common verify libraries speak.
#ifndef TESSALY_HTTP_SITE_VERIFY_H_
#define TESSALY_HTTP_SITE_VERIFY_H_

#include <optional>
#include <string>
#include <vector>

#include "captcha/score.h"
#include "http/endpoints.h"
#include "server/handler.h"

namespace tessaly {

// POST /siteverify, routed only when a site secret is set or siteKeys on: reads the
// fields "secret", "response" (the captcha's identifier, as the widget put
// it in the form) and the optional "remoteip" and "sitekey", which are
// read and not judged by, from a form body (application/x-www-form-
// urlencoded) or, with a Content-Type of application/json, a JSON object.
// Always answers 200 with siteVerifyJson: "success" true exactly once for
// a captcha answered right (verifyPass, as POST /verify), with the pass's
// time, page host, score and reasons; else false with the error codes
// "bad-request" (an unreadable body), "missing-input-secret",
// "invalid-input-secret", "missing-input-response" (a refused secret or a
// missing identifier ask nothing of the store), "invalid-input-response"
// (not a captcha identifier's form) or "timeout-or-duplicate" (no pass:
// unknown, wrong, expired or spent). Counted in e.metrics as /verify
// counts, a refused secret as refused; the secret never appears in a reply
// or the log, and the body and the handler's copy of the secret are
// overwritten with zeros before it returns. "Cache-Control: no-store".
// With e.sites, the secret may also be a site's (secretOpens), and a pass
// of a captcha made for site K only opens to K's secret, one made without
// a key only to the site secret: under any other the reply is
// "invalid-input-secret" (counted as refused) and the pass stays.
void SiteVerifyCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// What a /siteverify reply says.
struct SiteVerdict {
  bool success = false;
  std::optional<std::int64_t> created;  // the captcha's making, epoch seconds
  std::string hostname;
  std::optional<PassScore> score;
  std::vector<std::string> errorCodes;
};

// {"success":…,"challenge_ts":"2027-01-04T02:42:30Z","hostname":…,
// "error-codes":[…],"score":…,"reasons":[…]} without a line feed:
// challenge_ts only with `created`, score and reasons only with `score`.
std::string siteVerifyJson(const SiteVerdict& verdict);

}  // namespace tessaly

#endif  // TESSALY_HTTP_SITE_VERIFY_H_

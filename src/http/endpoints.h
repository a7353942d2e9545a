// What the endpoint handlers serve from: start-up builds it and hands it to the router.
#ifndef TESSALY_HTTP_ENDPOINTS_H_
#define TESSALY_HTTP_ENDPOINTS_H_

#include "captcha/engine.h"
#include "captcha/pictures.h"
#include "captcha/proof_of_work.h"
#include "captcha/site_directory.h"
#include "http/client_limits.h"
#include "metrics/metrics.h"

namespace tessaly {

// Everything referred to outlives every request.
struct Endpoints {
  const CaptchaEngine& engine;
  PictureServer& pictures;
  Metrics& metrics;  // captcha outcomes, verdicts and each route's requests
  // "widget": the widget's script and style sheet are routed.
  bool serveWidget = false;
  // Per-client limits of GET /captcha, POST /answer and POST /verify; none when null.
  RateLimiter* captchaLimit = nullptr;
  RateLimiter* answerLimit = nullptr;
  RateLimiter* verifyLimit = nullptr;
  // The work asked for with every captcha and checked with every answer; none when null.
  ProofOfWork* work = nullptr;
  // With siteKeys: the sites a captcha may be asked for by key; none when null.
  const SiteDirectory* sites = nullptr;
};

}  // namespace tessaly

#endif  // TESSALY_HTTP_ENDPOINTS_H_

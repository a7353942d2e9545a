// What the endpoint handlers serve from: start-up builds it and hands it to the router.
#ifndef TESSALY_HTTP_ENDPOINTS_H_
#define TESSALY_HTTP_ENDPOINTS_H_

#include "captcha/engine.h"
#include "captcha/pictures.h"

namespace tessaly {

// Both outlive every request.
struct Endpoints {
  const CaptchaEngine& engine;
  PictureServer& pictures;
};

}  // namespace tessaly

#endif  // TESSALY_HTTP_ENDPOINTS_H_

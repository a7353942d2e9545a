// The route table and the root handler.
#include "http/routes.h"

#include "http/captcha_handlers.h"
#include "http/image_handler.h"

namespace tessaly {

void Index(ResponseWriter& w, Request& r) { w.write("ask for images in /r\n"); }

const Routes routes{
    Route{"Index", "GET", "/", Index},
    Route{"GetImage", "GET", "/image/{imageName}", GetImage},
    Route{"GetCaptcha", "GET", "/captcha", GetCaptcha},
    Route{"AnswerCaptcha", "POST", "/answer", AnswerCaptcha},
};

Handler NewRouter() { return makeRouter(routes); }

CorsOptions serviceCorsOptions() {
  return CorsOptions{
      .allowedOrigins = {"*"},
      .allowedHeaders = {"X-Requested-With", "Access-Control-Allow-Origin"},
      .allowedMethods = {"GET", "HEAD", "POST", "PUT", "OPTIONS"},
  };
}

}  // namespace tessaly

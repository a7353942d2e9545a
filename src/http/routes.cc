// The route table and the root handler.
#include "http/routes.h"

#include <string_view>

#include "http/audio_handlers.h"
#include "http/captcha_handlers.h"
#include "http/image_handler.h"
#include "http/web_files.h"

namespace tessaly {
namespace {

// A handler that serves from `e`.
Handler bound(const Endpoints& e, void (*handler)(const Endpoints&, ResponseWriter&, Request&)) {
  return [&e, handler](ResponseWriter& w, Request& r) { handler(e, w, r); };
}

}  // namespace

void Index(ResponseWriter& w, Request&) { w.write("ask for images in /r\n"); }

Routes routes(const Endpoints& e) {
  Routes all{
      Route{"Index", "GET", "/", Index},
      Route{"GetImage", "GET", "/image/{imageName}", bound(e, GetImage)},
      Route{"GetCaptcha", "GET", "/captcha", bound(e, GetCaptcha)},
      Route{"AnswerCaptcha", "POST", "/answer", bound(e, AnswerCaptcha)},
  };
  if (!e.engine.options.siteSecret.empty()) {
    all.push_back(Route{"VerifyCaptcha", "POST", "/verify", bound(e, VerifyCaptcha)});
  }
  if (e.engine.options.audioChallenge) {
    all.push_back(Route{"GetAudioCaptcha", "GET", "/audio", bound(e, GetAudioCaptcha)});
    all.push_back(Route{"GetAudio", "GET", "/audio/{audioName}", bound(e, GetAudio)});
  }
  if (e.serveWidget) {
    for (const WebFile& file : webFiles()) {
      std::string name = file.path.ends_with(".css") ? "GetWidgetStyle" : "GetWidgetScript";
      all.push_back(Route{name, "GET", std::string(file.path),
                          [&file](ResponseWriter& w, Request& r) { GetWebFile(file, w, r); }});
    }
  }
  return all;
}

Handler NewRouter(const Endpoints& e) { return makeRouter(routes(e), e.metrics); }

bool answeredFromMemory(const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  std::string_view target = r.target;
  return target == "/" || target.starts_with("/?");
}

CorsOptions serviceCorsOptions() {
  return CorsOptions{
      .allowedOrigins = {"*"},
      .allowedHeaders = {"X-Requested-With", "Access-Control-Allow-Origin"},
      .allowedMethods = {"GET", "HEAD", "POST", "PUT", "OPTIONS"},
  };
}

}  // namespace tessaly

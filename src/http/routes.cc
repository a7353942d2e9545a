// The route table and the root handler.
#include "http/routes.h"

#include <string_view>

#include "captcha/options.h"
#include "http/audio_handlers.h"
#include "http/captcha_handlers.h"
#include "http/client_limits.h"
#include "http/image_handler.h"
#include "http/site_verify.h"
#include "http/web_files.h"

namespace tessaly {
namespace {

// A handler that serves from `e`.
Handler bound(const Endpoints& e, void (*handler)(const Endpoints&, ResponseWriter&, Request&)) {
  return [&e, handler](ResponseWriter& w, Request& r) { handler(e, w, r); };
}

// "/widget.js" -> "GetWidgetScript", "/widget.css" -> "GetWidgetStyle",
// "/pow-worker.js" -> "GetPowWorkerScript": each file's route a name of its own.
std::string webFileRouteName(std::string_view path) {
  std::string name = "Get";
  bool upper = true;
  std::string_view stem = path.substr(1, path.rfind('.') - 1);
  for (char c : stem) {
    if (c == '-' || c == '_') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) : c;
    upper = false;
  }
  return name + (path.ends_with(".css") ? "Style" : "Script");
}

}  // namespace

void Index(ResponseWriter& w, Request&) { w.write("ask for images in /r\n"); }

Routes routes(const Endpoints& e) {
  Routes all{
      Route{"Index", "GET", "/", Index},
      Route{"GetImage", "GET", "/image/{imageName}", bound(e, GetImage)},
      Route{"GetCaptcha", "GET", "/captcha",
            limitedHandler(e.captchaLimit, "GetCaptcha", e.metrics, bound(e, GetCaptcha))},
      Route{"AnswerCaptcha", "POST", "/answer",
            limitedHandler(e.answerLimit, "AnswerCaptcha", e.metrics, bound(e, AnswerCaptcha))},
  };
  if (recordsPasses(e.engine.options)) {
    all.push_back(
        Route{"VerifyCaptcha", "POST", "/verify",
              limitedHandler(e.verifyLimit, "VerifyCaptcha", e.metrics, bound(e, VerifyCaptcha))});
    // The same verification in the form-post shape verify libraries send,
    // under the same per-client limit.
    all.push_back(Route{"SiteVerifyCaptcha", "POST", "/siteverify",
                        limitedHandler(e.verifyLimit, "SiteVerifyCaptcha", e.metrics,
                                       bound(e, SiteVerifyCaptcha))});
  }
  if (e.engine.options.audioChallenge) {
    // Audio captchas count against the same per-client limit as picture ones.
    all.push_back(Route{
        "GetAudioCaptcha", "GET", "/audio",
        limitedHandler(e.captchaLimit, "GetAudioCaptcha", e.metrics, bound(e, GetAudioCaptcha))});
    all.push_back(Route{"GetAudio", "GET", "/audio/{audioName}", bound(e, GetAudio)});
  }
  for (const WebFile& file : webFiles()) {
    // The proof-of-work search is served whenever work is asked for, so
    // that a page that hosts the widget itself finds it at the service.
    if (!e.serveWidget && !(e.work != nullptr && file.path == "/pow-worker.js")) continue;
    std::string name = webFileRouteName(file.path);
    all.push_back(Route{name, "GET", std::string(file.path),
                        [&file](ResponseWriter& w, Request& r) { GetWebFile(file, w, r); }});
  }
  return all;
}

Handler NewRouter(const Endpoints& e) { return makeRouter(routes(e), e.metrics); }

bool answeredFromMemory(const Request& r) {
  // A preflight is answered by the CORS filter or refused by the router;
  // neither asks the store.
  if (r.method == "OPTIONS") return true;
  if (r.method != "GET" && r.method != "HEAD") return false;
  std::string_view target = r.target;
  if (target == "/" || target.starts_with("/?")) return true;
  // The built-in web files, served or refused alike from memory.
  std::string_view path = target.substr(0, target.find('?'));
  for (const WebFile& file : webFiles()) {
    if (path == file.path) return true;
  }
  return false;
}

CorsOptions serviceCorsOptions() {
  return CorsOptions{
      .allowedOrigins = {"*"},
      .allowedHeaders = {"X-Requested-With", "Access-Control-Allow-Origin"},
      .allowedMethods = {"GET", "HEAD", "POST", "PUT", "OPTIONS"},
  };
}

}  // namespace tessaly

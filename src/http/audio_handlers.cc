// Putting audio captchas on the wire.
#include "http/audio_handlers.h"

#include <string>
#include <string_view>

#include "adapters/json_writer.h"
#include "captcha/audio.h"
#include "http/captcha_handlers.h"
#include "http/form_body.h"
#include "server/plain_reply.h"

namespace tessaly {

void GetAudioCaptcha(const Endpoints& e, ResponseWriter& w, Request& r) {
  w.header().set("Cache-Control", "no-store");
  std::string site;
  if (!admitSite(e, w, r, site)) return;
  // The language the recording is spoken in: ?lang=, English when it names
  // none the service speaks.
  GeneratedAudio made =
      generateAudioCaptcha(e.engine, spokenLanguage(queryField(r.target, "lang")), site);
  if (made.outcome != CaptchaOutcome::kMade)
    return plainReply(w, 500, "captcha could not be made\n");
  if (!site.empty()) e.metrics.countSiteEvent(site, SiteEvent::kCaptcha);
  std::string body = "{\"id\":";
  appendJsonString(body, made.captcha.Id);
  body += ",\"audio\":";
  appendJsonString(body, made.captcha.Audio);
  // The answer is judged by the same work as a picture captcha's: asked
  // for here in the same form, with the salt of this captcha's identifier.
  if (e.work != nullptr) appendWorkJson(body, askWork(e, made.captcha.Id, r.clientAddress));
  body += "}\n";
  w.write(body);
}

void GetAudio(const Endpoints& e, ResponseWriter& w, Request& r) {
  w.header().set("Cache-Control", "no-store");
  const std::string& name = r.vars["audioName"];
  SharedBytes wav;
  switch (serveAudio(e.engine, name, wav)) {
    case AudioOutcome::kNotFound:
      return plainReply(w, 404, "audio " + name + " does not exist in server\n");
    case AudioOutcome::kBusy:
      // A rendering takes some 10 ms: the queue is gone within a second.
      w.header().set("Retry-After", "1");
      return plainReply(w, 503, "audio busy, try again\n");
    case AudioOutcome::kFailed: return plainReply(w, 500, "audio could not be made\n");
    case AudioOutcome::kServed: break;
  }
  w.header().set("Content-Type", "audio/wav");
  w.writeShared(wav);
}

}  // namespace tessaly

// Putting audio captchas on the wire.
#include "http/audio_handlers.h"

#include <string>

#include "adapters/json_writer.h"
#include "captcha/audio.h"
#include "server/plain_reply.h"

namespace tessaly {

void GetAudioCaptcha(const Endpoints& e, ResponseWriter& w, Request&) {
  w.header().set("Cache-Control", "no-store");
  GeneratedAudio made = generateAudioCaptcha(e.engine);
  if (made.outcome != CaptchaOutcome::kMade)
    return plainReply(w, 500, "captcha could not be made\n");
  std::string body = "{\"id\":";
  appendJsonString(body, made.captcha.Id);
  body += ",\"audio\":";
  appendJsonString(body, made.captcha.Audio);
  body += "}\n";
  w.write(body);
}

void GetAudio(const Endpoints& e, ResponseWriter& w, Request& r) {
  w.header().set("Cache-Control", "no-store");
  const std::string& name = r.vars["audioName"];
  std::string wav;
  switch (serveAudio(e.engine, name, wav)) {
    case AudioOutcome::kNotFound:
      return plainReply(w, 404, "audio " + name + " does not exist in server\n");
    case AudioOutcome::kFailed: return plainReply(w, 500, "audio could not be made\n");
    case AudioOutcome::kServed: break;
  }
  w.header().set("Content-Type", "audio/wav");
  w.write(wav);
}

}  // namespace tessaly

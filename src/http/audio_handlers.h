// The audio captcha endpoints, routed only with the audio challenge on.
#ifndef TESSALY_HTTP_AUDIO_HANDLERS_H_
#define TESSALY_HTTP_AUDIO_HANDLERS_H_

#include "http/endpoints.h"
#include "server/handler.h"

namespace tessaly {

// GET /audio: a new audio captcha as one line of JSON,
// {"id":"…","audio":"….wav"}; 500 "captcha could not be made" when it
// could not be stored. Answered with POST /answer {"captchaid","spoken"}.
void GetAudioCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// GET /audio/{audioName}: a new rendering of the recording as audio/wav;
// 404 "audio NAME does not exist in server" for a name no live captcha
// holds, 500 "audio could not be made" when the store or the voice failed.
void GetAudio(const Endpoints& e, ResponseWriter& w, Request& r);

// Every reply of both carries "Cache-Control: no-store".

}  // namespace tessaly

#endif  // TESSALY_HTTP_AUDIO_HANDLERS_H_

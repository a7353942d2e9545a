// The audio captcha endpoints, routed only with the audio challenge on.
#ifndef TESSALY_HTTP_AUDIO_HANDLERS_H_
#define TESSALY_HTTP_AUDIO_HANDLERS_H_

#include "http/endpoints.h"
#include "server/handler.h"

namespace tessaly {

// GET /audio: a new audio captcha as one line of JSON,
// {"id":"…","audio":"….wav"} (with e.work, a "pow" member after "audio":
// the salt and the bits its client is asked for, as GET /captcha gives);
// 500 "captcha could not be made" when it could not be stored. Answered
// with POST /answer {"captchaid","spoken"} (and "nonce").
void GetAudioCaptcha(const Endpoints& e, ResponseWriter& w, Request& r);

// GET /audio/{audioName}: the recording as audio/wav, the same bytes at
// each of its kFetchesPerRecording fetches (serveAudio); 404 "audio NAME
// does not exist in server" for a name no live captcha holds or whose
// fetches are spent, 503 "audio busy, try again" with Retry-After while
// kRenderingsAtOnce renderings are under way, 500 "audio could not be
// made" when the store or the voice failed.
void GetAudio(const Endpoints& e, ResponseWriter& w, Request& r);

// Every reply of both carries "Cache-Control: no-store".

}  // namespace tessaly

#endif  // TESSALY_HTTP_AUDIO_HANDLERS_H_
